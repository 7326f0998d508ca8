// Streamed routes: the handler runs once the head is in and reads the body a piece at a time, the
// server reading from the client only as the handler asks. Pieces arrive whole and in order,
// 100-continue goes out on the first read only, a reply before the body's end ends the
// connection, limits apply per route, and failures reach the read callback and the error hook.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <vantor/multipart.hpp>
#include <vantor/reply.hpp>

#include "command.hpp"
#include "handlers.hpp"
#include "multipart_log.hpp"
#include "raw_client.hpp"
#include "scratch_directory.hpp"
#include "test_server.hpp"

namespace {

using Response = Vantor::Server::Response;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;

const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string refused = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";

// What "/digest" answers: the body's length and a hash of its bytes.
std::string digest(const std::string& body) {
    return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string>{}(body));
}

std::string random_bytes(std::size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

std::string chunked(const std::string& body, std::size_t chunk) {
    std::string coded;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const auto piece = body.substr(at, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        coded += size + piece + "\r\n";
    }
    return coded + "0\r\n\r\n";
}

// A streamed handler's side of one request, driven by the test: which reads it asks for and
// what each brought.
struct Reading {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<Response> response;
    std::shared_ptr<Vantor::BodyReader> body;
    std::string received;
    std::size_t largest_piece = 0;
    std::size_t pieces = 0;
    bool ended = false;
    boost::system::error_code error;

    void begin(std::shared_ptr<Response> replying, std::shared_ptr<Vantor::BodyReader> reading) {
        std::lock_guard<std::mutex> lock(mutex);
        response = std::move(replying);
        body = std::move(reading);
        received.clear();
        largest_piece = pieces = 0;
        ended = false;
        error = {};
        changed.notify_all();
    }
    // One read; with `to_end`, each piece asks for the next, and the end replies with the digest.
    void read(bool to_end = false) {
        body->read(
            [this, to_end](const boost::system::error_code& failure, std::string_view piece) {
                std::shared_ptr<Response> replying;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    received.append(piece);
                    largest_piece = std::max(largest_piece, piece.size());
                    pieces += piece.empty() ? 0 : 1;
                    ended = !failure && piece.empty();
                    error = failure;
                    if (ended && to_end) {
                        replying = std::move(response);
                        *replying << ok(digest(received));
                    }
                    changed.notify_all();
                }
                if (!failure && !piece.empty() && to_end) {
                    read(true);
                }
            });
    }
    // Forgets the last request, for the next one.
    void forget() {
        std::lock_guard<std::mutex> lock(mutex);
        response = nullptr;
        body = nullptr;
        error = {};
    }
    template <class Condition>
    bool wait(Condition condition) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), condition);
    }
};

// A streamed handler that feeds each piece to a multipart parser as it comes, and answers with
// the digest of what the parser told, or with the parser's status when it failed.
struct FormReading : std::enable_shared_from_this<FormReading> {
    FormReading(std::shared_ptr<Response> replying, std::shared_ptr<Vantor::BodyReader> reading,
                std::string_view boundary, std::atomic<std::size_t>& pieces)
        : response(std::move(replying)),
          body(std::move(reading)),
          parser(boundary),
          pieces(pieces) {}

    void read() {
        body->read([self = shared_from_this()](const boost::system::error_code& failure,
                                               std::string_view piece) {
            if (failure) {
                return;
            }
            if (!piece.empty()) {
                ++self->pieces;
                self->parser.feed(piece, self->log);
                self->read();
                return;
            }
            const auto status = self->parser.finish();
            *self->response << ok(status == Vantor::MultipartStatus::done && self->log.in_order
                                      ? digest(self->log.text)
                                      : "status " + std::to_string(static_cast<int>(status)));
        });
    }

    std::shared_ptr<Response> response;
    std::shared_ptr<Vantor::BodyReader> body;
    Vantor::MultipartParser parser;
    vantor_test::MultipartLog log;
    std::atomic<std::size_t>& pieces;
};

class StreamedBody : public testing::Test {
  protected:
    void SetUp() override {
        auto& server = test.server;
        server.config.max_content_length = 128 * 1024 * 1024;
        // Connections on threads of their own, reads asked for from the test's thread.
        server.config.worker_threads = 2;
        server.streamed_resources["^/digest$"]["POST"] = [this](auto response, auto, auto body) {
            reading.begin(std::move(response), std::move(body));
            reading.read(true);
        };
        server.streamed_resources["^/held$"]["POST"] = [this](auto response, auto, auto body) {
            reading.begin(std::move(response), std::move(body));
        };
        // Refuses at the head, reading nothing.
        server.streamed_resources["^/refuse$"]["POST"] = [](auto response, auto, auto) {
            *response << refused;
        };
        server.streamed_resources["^/form$"]["POST"] = [this](auto response, auto request,
                                                              auto body) {
            const auto boundary = Vantor::form_data_boundary(*request);
            if (!boundary) {
                *response << refused;
                return;
            }
            std::make_shared<FormReading>(std::move(response), std::move(body), boundary.value,
                                          form_pieces)
                ->read();
        };
        server.resources["^/$"]["GET"] = vantor_test::answer("next");
        server.resources["^/small/buffered$"]["POST"] = [](const auto& response,
                                                           const auto& request) {
            *response << ok(digest(request->body.read_all()));
        };
        test.record_errors();
    }

    // What a handler kept goes back while the server runs.
    void TearDown() override {
        reading.forget();
        test.stop();
    }

    // Before the server, so that the server's threads have ended when it goes.
    Reading reading;
    std::atomic<std::size_t> form_pieces{0};
    TestServer test;
};

TEST_F(StreamedBody, PiecesArriveWholeAndInOrderAndTheConnectionGoesOn) {
    const std::string large = random_bytes(300 * 1000);
    struct Row {
        std::string head;
        std::string body;
        std::string sent;
    };
    const std::vector<Row> rows = {
        {"Content-Length: 5\r\n", "hello", "hello"},
        {"Content-Length: 0\r\n", "", ""},
        {"Content-Length: 300000\r\n", large, large},
        {"Transfer-Encoding: chunked\r\n", large, chunked(large, 1000)},
        {"Transfer-Encoding: chunked\r\n", large, chunked(large, 100000)},
        {"Transfer-Encoding: chunked\r\n", "", "0\r\n\r\n"},
    };
    test.start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.head + std::to_string(row.body.size()));
        RawClient client(test.port());
        // The body after the head in one send, and a request behind it on the same connection.
        ASSERT_TRUE(client.send("POST /digest HTTP/1.1\r\n" + row.head + "\r\n" + row.sent +
                                "GET / HTTP/1.1\r\n\r\n"));
        const std::string replies = ok(digest(row.body)) + ok("next");
        EXPECT_EQ(client.read_exactly(replies.size()), replies);
        EXPECT_LE(reading.largest_piece, test.server.config.streamed_read_ahead);
    }
    // Each client closed between two requests, and nothing else failed.
    for (const auto& error : test.errors.snapshot()) {
        EXPECT_EQ(error, Vantor::Error::client_closed) << error.message();
    }
}

TEST_F(StreamedBody, RealClientsUploadWhole) {
    vantor_test::ScratchDirectory scratch;
    const std::string body = random_bytes(5 * 1024 * 1024);
    std::ofstream(scratch.file("upload"), std::ios::binary) << body;
    test.start();
    const std::string url = "http://127.0.0.1:" + std::to_string(test.port()) + "/digest";
    const std::vector<std::string> options = {
        "-X POST -T " + scratch.file("upload"),  // with "Expect: 100-continue"
        "--data-binary @" + scratch.file("upload") + " -H 'Transfer-Encoding: chunked'",
        "--data-binary @" + scratch.file("upload") + " -H 'Expect: 100-continue'",
        "--data-binary @" + scratch.file("upload") + " --http2-prior-knowledge",
    };
    for (const auto& option : options) {
        SCOPED_TRACE(option);
        const auto result =
            vantor_test::run_command("curl -sS --max-time 30 " + option + " " + url);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, digest(body));
    }
}

// A form as curl posts it, a field and a file of a few MiB whose lines look like boundaries,
// parsed from the streamed pieces as they come: each part's bytes arrive exactly.
TEST_F(StreamedBody, MultipartFormParsedFromThePieces) {
    vantor_test::ScratchDirectory scratch;
    std::string file;
    const std::string noise = random_bytes(4093);
    // curl's boundaries are dashes and hex digits: near misses of every length, some straddling
    // two pieces of the body.
    for (std::size_t line = 0; file.size() < 3 * 1024 * 1024; ++line) {
        file += noise.substr(0, 1000 + line % 3000);
        file += "\r\n--" + std::string(line % 40, '-') + "0123456789abcdef"[line % 16] + "\r\n";
        file += "\r\n------------------------" + std::string(line % 24, 'a');
    }
    std::ofstream(scratch.file("upload.bin"), std::ios::binary) << file;
    const std::string expected =
        "title text/plain [notes]\nfile(upload.bin) "
        "application/octet-stream [" +
        file + "]\n";
    test.start();
    const std::string form = "-F title=notes -F 'file=@" + scratch.file("upload.bin") +
                             ";type=application/octet-stream' ";
    const std::string url = "http://127.0.0.1:" + std::to_string(test.port()) + "/form";
    for (const std::string framing : {"", "-H 'Transfer-Encoding: chunked' "}) {
        SCOPED_TRACE(framing);
        form_pieces = 0;
        const auto result =
            vantor_test::run_command("curl -sS --max-time 30 " + form + framing + url);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, digest(expected));
        EXPECT_GT(form_pieces.load(), file.size() / test.server.config.streamed_read_ahead);
    }
}

// A handler that reads slowly holds the client back: the server reads no faster than it asks.
TEST_F(StreamedBody, ReadAheadIsBoundedByTheHandler) {
    constexpr std::size_t size = 64 * 1024 * 1024;
    const std::string body = random_bytes(size);
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("POST /held HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
    ASSERT_TRUE(reading.wait([&] { return reading.body != nullptr; }));
    reading.read();
    ASSERT_TRUE(client.send(body.substr(0, 1000)));
    ASSERT_TRUE(reading.wait([&] { return reading.pieces == 1; }));

    // The handler asks for nothing more: once the sockets' buffers are full, the client can
    // send no more, far short of the body.
    ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    std::size_t sent = 1000;
    for (ssize_t n; sent < size &&
                    (n = ::send(client.fd(), body.data() + sent,
                                std::min<std::size_t>(size - sent, 65536), MSG_NOSIGNAL)) > 0;) {
        sent += static_cast<std::size_t>(n);
    }
    EXPECT_LT(sent, size / 4);
    EXPECT_EQ(reading.pieces, 1u);

    // Reading on, the handler gets the rest, in pieces no larger than the read-ahead.
    ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) & ~O_NONBLOCK);
    reading.read(true);
    ASSERT_TRUE(client.send(body.substr(sent)));
    const std::string reply = ok(digest(body));
    EXPECT_EQ(client.read_exactly(reply.size()), reply);
    EXPECT_LE(reading.largest_piece, test.server.config.streamed_read_ahead);
}

TEST_F(StreamedBody, ContinueGoesOutOnTheFirstReadOnly) {
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("POST /held HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(reading.wait([&] { return reading.body != nullptr; }));
    // The handler has the head but has not read: the client is not told to send.
    EXPECT_EQ(client.read_exactly(1, std::chrono::milliseconds(200)), "");
    reading.read(true);
    EXPECT_EQ(client.read_exactly(interim.size()), interim);
    ASSERT_TRUE(client.send("hello"));
    const std::string reply = ok(digest("hello"));
    EXPECT_EQ(client.read_exactly(reply.size()), reply);
}

// A handler that replies before the body's end: the client gets the reply, never asked for
// the body when it waits to be, and the connection then ends (a request behind is not served).
TEST_F(StreamedBody, AReplyBeforeTheBodysEndEndsTheConnection) {
    const std::vector<std::string> requests = {
        "POST /refuse HTTP/1.1\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n",
        "POST /refuse HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789",
        "POST /refuse HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
    };
    test.start();
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        RawClient client(test.port());
        ASSERT_TRUE(client.send(request));
        EXPECT_EQ(client.read_until_closed(), refused);
        EXPECT_TRUE(client.closed());
    }
    EXPECT_TRUE(test.errors.snapshot().empty());
}

TEST_F(StreamedBody, LimitsPerRoute) {
    auto& server = test.server;
    server.config.max_content_length = 100;
    server.route_limits["^/small/.*$"].max_content_length = 10;
    server.route_limits["^/digest$"].max_content_length = 1000;
    server.streamed_resources["^/small/streamed$"]["POST"] =
        server.streamed_resources["^/digest$"]["POST"];
    test.start();
    struct Row {
        std::string head;
        std::string body;
        bool after_handler;  // the body is sent once the handler runs
        std::string reply;   // empty: dropped without a reply
    };
    const std::string streamed = "POST /small/streamed HTTP/1.1\r\n";
    const std::vector<Row> rows = {
        {"POST /small/buffered HTTP/1.1\r\nContent-Length: 10\r\n", "0123456789", false,
         ok(digest("0123456789"))},
        {"POST /small/buffered HTTP/1.1\r\nContent-Length: 11\r\n", "01234567890", false, ""},
        {streamed + "Content-Length: 11\r\n", "01234567890", false, ""},
        // Beyond the server's limit, within the route's.
        {"POST /digest HTTP/1.1\r\nContent-Length: 500\r\n", std::string(500, 'x'), false,
         ok(digest(std::string(500, 'x')))},
        {streamed + "Transfer-Encoding: chunked\r\n", chunked("01234567890", 4), true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.head);
        reading.forget();
        RawClient client(test.port());
        ASSERT_TRUE(client.send(row.head + "Connection: close\r\n\r\n"));
        if (row.after_handler) {
            ASSERT_TRUE(reading.wait([&] { return reading.body != nullptr; }));
        }
        ASSERT_TRUE(client.send(row.body));
        EXPECT_EQ(client.read_until_closed(), row.reply);
    }
    // The chunked body too large reached its handler's read as well as the hook.
    const auto errors = test.errors.wait_for(3);
    EXPECT_EQ(reading.error, Vantor::Error::too_large);
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& error : errors) {
        EXPECT_EQ(error, Vantor::Error::too_large) << error.message();
    }
}

// Routes and route limits on the path alone, or (the default) on the whole target. Beside the
// path routes, routes for the target with its query show which matching was done.
class PathOnlyRoutes : public StreamedBody {
  protected:
    struct Row {
        std::string target;
        std::size_t length;
        bool answered;  // else dropped as too large, or claimed by no route
    };

    void expect(bool path_only, const std::vector<Row>& rows) {
        auto& server = test.server;
        server.config.match_path_only = path_only;
        server.config.max_content_length = 100;
        server.route_limits["^/digest$"].max_content_length = 1000;
        server.route_limits["^/small/buffered$"].max_content_length = 10;
        server.streamed_resources["^/digest\\?.*$"]["POST"] =
            server.streamed_resources["^/digest$"]["POST"];
        server.resources["^/small/buffered\\?.*$"]["POST"] =
            server.resources["^/small/buffered$"]["POST"];
        test.start();
        for (const auto& row : rows) {
            SCOPED_TRACE(row.target + " " + std::to_string(row.length));
            const std::string body(row.length, 'x');
            RawClient client(test.port());
            ASSERT_TRUE(client.send("POST " + row.target +
                                    " HTTP/1.1\r\nContent-Length: " + std::to_string(row.length) +
                                    "\r\nConnection: close\r\n\r\n" + body));
            EXPECT_EQ(client.read_until_closed(), row.answered ? ok(digest(body)) : "");
        }
    }
};

TEST_F(PathOnlyRoutes, AQueryReachesTheStreamedRouteAndItsLimit) {
    expect(true, {
                     {"/digest?x=1", 500, true},  // the route's limit, beyond the server's
                     {"/digest?x=1", 1001, false},
                     {"/digest?", 5, true},
                     {"/small/buffered?x=1", 10, true},
                     {"/small/buffered?x=1", 11, false},
                 });
}

TEST_F(PathOnlyRoutes, OffTheWholeTargetIsMatched) {
    expect(false, {
                      // Served by the route with the query, under the server's limit.
                      {"/digest?x=1", 50, true},
                      {"/digest?x=1", 500, false},
                      {"/digest", 500, true},
                      {"/small/buffered?x=1", 11, true},
                  });
}

TEST_F(StreamedBody, FailuresReachTheReadAndTheHook) {
    test.server.route_limits["^/held$"].content_timeout = 1;
    test.start();
    struct Row {
        std::string head;
        std::string body;  // sent once the handler runs
        bool half_close;   // the client stops sending
        Vantor::Error reason;
    };
    const std::vector<Row> rows = {
        {"Transfer-Encoding: chunked", "5\r\nhello\r\nzz\r\n", false, Vantor::Error::bad_request},
        {"Content-Length: 100", "hello", true, Vantor::Error::client_closed},
        // The route's own deadline, not the server's five minutes.
        {"Content-Length: 100", "hello", false, Vantor::Error::timeout},
    };
    std::size_t count = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.head);
        reading.forget();
        RawClient client(test.port());
        ASSERT_TRUE(client.send("POST /held HTTP/1.1\r\n" + row.head + "\r\n\r\n"));
        ASSERT_TRUE(reading.wait([&] { return reading.body != nullptr; }));
        reading.read(true);
        ASSERT_TRUE(client.send(row.body));
        if (row.half_close) {
            ASSERT_TRUE(reading.wait([&] { return reading.pieces > 0; }));
            client.shutdown_send();
        }
        ASSERT_TRUE(reading.wait([&] { return bool(reading.error); }));
        EXPECT_EQ(reading.error, row.reason) << reading.error.message();
        const auto errors = test.errors.wait_for(++count);
        ASSERT_EQ(errors.size(), count);
        EXPECT_EQ(errors.back(), row.reason) << errors.back().message();
    }
}

}  // namespace
