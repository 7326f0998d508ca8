// What a web application relies on over HTTP/1.1, over HTTP/2 too: bodies streamed to their
// handler with back-pressure, limits per route, the access log, HEAD served by GET, and the
// deadline each send renews. curl and h2load as clients, and raw frames (h2_uploads.py) where
// the windows themselves are the point.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include <vantor/reply.hpp>

#include "command.hpp"
#include "h2_curl.hpp"
#include "scratch_directory.hpp"
#include "test_server.hpp"

namespace {

using Response = Vantor::Server::Response;
using Vantor::BodyReader;
using Vantor::Request;
using vantor_test::curl;
using vantor_test::run_command;

constexpr std::size_t stream_window = 64 * 1024;
constexpr std::size_t read_ahead = 16 * 1024;

/// What the handlers saw, for the test to wait on.
struct Seen {
    void add(const boost::system::error_code& error) {
        const std::lock_guard<std::mutex> lock(mutex);
        read_errors.push_back(error);
        changed.notify_all();
    }
    void add(const Vantor::AccessRecord& record) {
        const std::lock_guard<std::mutex> lock(mutex);
        records.push_back({std::string(record.method), std::string(record.target),
                           std::string(record.version), record.status, record.bytes_sent,
                           record.error});
        changed.notify_all();
    }
    template <class Ready>
    void wait(Ready ready) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return ready(); });
    }

    struct Record {
        std::string method, target, version;
        unsigned status;
        std::uint64_t bytes_sent;
        boost::system::error_code error;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<boost::system::error_code> read_errors;
    std::vector<Record> records;
};

/// Reads a streamed body to its end, then replies with the bytes it counted and its largest
/// piece; after `pause_at` bytes it stops reading for a second, once.
struct BodyCount : std::enable_shared_from_this<BodyCount> {
    BodyCount(std::shared_ptr<Response> reply, std::shared_ptr<BodyReader> reader, Seen& seen,
              std::uint64_t pause)
        : response(std::move(reply)),
          body(std::move(reader)),
          seen(seen),
          pause_at(pause),
          timer(response->socket->get_executor()) {}

    void next() {
        body->read(
            [self = shared_from_this()](const boost::system::error_code& error,
                                        std::string_view piece) { self->take(error, piece); });
    }

    void take(const boost::system::error_code& error, std::string_view piece) {
        if (error) {
            seen.add(error);
            return;
        }
        if (piece.empty()) {
            Vantor::write_reply(*response, 200,
                                std::to_string(total) + " " + std::to_string(largest));
            response.reset();
            return;
        }
        total += piece.size();
        largest = std::max(largest, piece.size());
        if (pause_at != 0 && total >= pause_at) {
            pause_at = 0;
            timer.expires_after(std::chrono::seconds(1));
            timer.async_wait([self = shared_from_this()](const auto&) { self->next(); });
            return;
        }
        next();
    }

    std::shared_ptr<Response> response;
    std::shared_ptr<BodyReader> body;
    Seen& seen;
    std::uint64_t pause_at;
    boost::asio::steady_timer timer;
    std::uint64_t total = 0;
    std::size_t largest = 0;
};

/// A cleartext server with the routes of every case.
class WebApp {
  public:
    WebApp() {
        auto& server = test.server;
        server.config.http2.stream_window_size = stream_window;
        server.config.streamed_read_ahead = read_ahead;
        test.record_errors();
        const auto counting = [this](std::uint64_t pause) {
            return [this, pause](std::shared_ptr<Response> response, std::shared_ptr<Request>,
                                 std::shared_ptr<BodyReader> body) {
                std::make_shared<BodyCount>(std::move(response), std::move(body), seen, pause)
                    ->next();
            };
        };
        server.streamed_resources["^/count$"]["POST"] = counting(0);
        server.streamed_resources["^/pause$"]["POST"] = counting(32 * 1024);
        server.streamed_resources["^/wait-body$"]["POST"] = counting(0);
        // Replies at the head, then reads: the body is not wanted any more.
        server.streamed_resources["^/early$"]["POST"] = [this](std::shared_ptr<Response> response,
                                                               std::shared_ptr<Request>,
                                                               std::shared_ptr<BodyReader> body) {
            Vantor::write_reply(*response, 200, "early");
            response.reset();
            body->read([this](const auto& error, auto) { seen.add(error); });
        };
        auto& routes = server.resources;
        routes["^/text$"]["GET"] = [](auto response, auto) {
            Vantor::write_reply(*response, 200, "text");
        };
        routes["^/size$"]["POST"] = [](auto response, std::shared_ptr<Request> request) {
            Vantor::write_reply(*response, 200, std::to_string(request->body.read_all().size()));
        };
        routes["^/throw$"]["GET"] = [](auto, auto) -> void { throw std::runtime_error("failed"); };
        routes["^/file$"]["GET"] = [this](std::shared_ptr<Response> response, auto) {
            const int descriptor = ::open(file().c_str(), O_RDONLY);
            Vantor::write_head(*response, 200, {{"Content-Length", std::to_string(file_size)}});
            test.server.send_file(
                response, descriptor, 0, file_size,
                [descriptor](const boost::system::error_code&) { ::close(descriptor); });
        };
        std::ofstream(file(), std::ios::binary) << std::string(file_size, 'f');
    }

    std::string file() const { return scratch.file("upload"); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(test.port()) + path;
    }
    std::string uploads(const std::string& arguments) const {
        return run_command("timeout 60 " H2_PYTHON " " H2_UPLOADS_SCRIPT " " +
                           std::to_string(test.port()) + " " + arguments + " 2>&1")
            .output;
    }
    std::string frames(const std::string& arguments) const {
        return run_command("timeout 60 " H2_PYTHON " " H2_FRAMES_SCRIPT " " +
                           std::to_string(test.port()) + " " + arguments + " 2>&1")
            .output;
    }
    bool reported(const boost::system::error_code& error) {
        const auto errors = test.errors.snapshot();
        return std::find(errors.begin(), errors.end(), error) != errors.end();
    }
    bool read_failed_with(const boost::system::error_code& error) {
        seen.wait([&] {
            return std::find(seen.read_errors.begin(), seen.read_errors.end(), error) !=
                   seen.read_errors.end();
        });
        const std::lock_guard<std::mutex> lock(seen.mutex);
        return std::find(seen.read_errors.begin(), seen.read_errors.end(), error) !=
               seen.read_errors.end();
    }

    static constexpr std::size_t file_size = 3 << 20;
    vantor_test::ScratchDirectory scratch;
    Seen seen;
    vantor_test::BasicTestServer<Vantor::Server> test;
};

/// What /count replied to the upload of the fixture's file: all of it, in pieces of at most the
/// read-ahead.
bool counts_whole_upload(const std::string& counted) {
    const auto space = counted.find(' ');
    return space != std::string::npos &&
           counted.substr(0, space) == std::to_string(WebApp::file_size) &&
           std::stoul(counted.substr(space + 1)) <= read_ahead;
}

// A streamed route's handler reads the body in pieces of at most the read-ahead over either
// protocol, and many bodies stream at once on one connection.
TEST(H2WebApp, StreamedBodiesArriveInPieces) {
    WebApp app;
    app.test.start();
    for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
        const std::string counted =
            curl(std::string(protocol) + " --data-binary @" + app.file() + " " + app.url("/count"));
        EXPECT_TRUE(counts_whole_upload(counted)) << protocol << ": " << counted;
    }
    // (Over HTTP/1.1 curl's closing the connection after the upload is reported.)
    const auto reported = app.test.errors.snapshot().size();
    const auto load = run_command("timeout 60 h2load -n 12 -c 2 -m 6 -d " + app.file() + " " +
                                  app.url("/count") + " 2>&1");
    EXPECT_NE(load.output.find("12 succeeded, 0 failed, 0 errored"), std::string::npos)
        << load.output;
    EXPECT_EQ(app.test.errors.snapshot().size(), reported);
}

// A handler that stops reading shuts the client's window: the client can send no more than
// the stream's window beyond what was read, until the handler reads on.
TEST(H2WebApp, AHandlerThatStopsReadingHoldsTheClientBack) {
    WebApp app;
    app.test.start();
    const std::string output = app.uploads("stall /pause 1048576");
    ASSERT_EQ(output.rfind("stalled ", 0), 0u) << output;
    const auto stalled = std::stoul(output.substr(8));
    EXPECT_GE(stalled, stream_window) << output;
    // The handler paused after 32 KiB, in pieces of at most 16 KiB.
    EXPECT_LE(stalled, stream_window + 32 * 1024 + read_ahead) << output;
    EXPECT_NE(output.find("\n1 200 1048576 "), std::string::npos) << output;
}

// A reply before the body: the stream ends with the reply and a reset NO_ERROR, and a read
// after the reply is aborted. A body that stops coming meets its route's deadline, and a client
// that resets its stream fails the read; the stream beside it is served.
TEST(H2WebApp, StreamedBodiesEndEarly) {
    WebApp app;
    app.test.server.route_limits["^/wait-body$"] = {std::nullopt, 1};
    app.test.start();
    EXPECT_EQ(app.uploads("open_body /early 0"), "1 200 early\n1 reset 0\n");
    EXPECT_TRUE(app.read_failed_with(boost::asio::error::operation_aborted));
    // "Expect: 100-continue" is answered by the first read: never, for a handler that replies
    // at the head.
    EXPECT_EQ(app.uploads("expect /early 0"), "1 200 early\n1 reset 0\n");
    EXPECT_EQ(app.uploads("expect /count 1000"), "100\n1 200 1000 1000\n");

    EXPECT_EQ(app.uploads("open_body /wait-body 1000"), "1 reset 8\n");  // CANCEL
    EXPECT_TRUE(app.read_failed_with(boost::asio::error::timed_out));
    EXPECT_TRUE(app.reported(boost::asio::error::timed_out));

    EXPECT_EQ(app.uploads("reset_body /count 1000"), "3 200 text\n");
    EXPECT_TRUE(app.read_failed_with(boost::asio::error::connection_reset));
}

// A route's own largest body, above and below the server's, whether the body is declared or
// not; refused with a reset, or with error replies a 413, as over HTTP/1.1.
TEST(H2WebApp, RouteLimitsApplyPerStream) {
    for (const bool error_replies : {false, true}) {
        WebApp app;
        auto& server = app.test.server;
        server.config.max_content_length = 1000;
        server.config.send_error_replies = error_replies;
        server.route_limits["^/size$"] = {std::uint64_t{10}, std::nullopt};
        server.route_limits["^/count$"] = {std::uint64_t{WebApp::file_size}, std::nullopt};
        app.test.start();
        const std::string refused = error_replies ? "413 Content Too Large\n" : "reset 8";
        EXPECT_EQ(app.frames("streams 'POST /size=100' 'POST /size=5'"),
                  "1 " + refused + "\n3 200 5\n")
            << error_replies;
        // Declared in the head: refused before any of the body is taken.
        EXPECT_EQ(app.uploads("declared_body /size 100"),
                  error_replies ? "1 " + refused + "\n1 reset 0\n" : "1 reset 8\n");
        // Beyond the server's limit, within its route's.
        EXPECT_TRUE(counts_whole_upload(curl("--http2-prior-knowledge --data-binary @" +
                                             app.file() + " " + app.url("/count"))));
        EXPECT_TRUE(app.reported(boost::asio::error::message_size));
    }
}

// The access log is told of each stream with a reply, once, with the fields HTTP/1.1 gives it.
TEST(H2WebApp, AccessLogOverHttp2) {
    WebApp app;
    app.test.server.access_log = [&app](const Vantor::AccessRecord& record) {
        app.seen.add(record);
    };
    app.test.start();
    const std::string h2 = "--http2-prior-knowledge ";
    EXPECT_EQ(curl("--http1.1 " + app.url("/text")), "text");
    EXPECT_EQ(curl(h2 + app.url("/text")), "text");
    EXPECT_EQ(curl("--http1.1 -o /dev/null " + app.url("/file")), "");
    EXPECT_EQ(curl(h2 + "-o /dev/null " + app.url("/file")), "");
    EXPECT_EQ(curl(h2 + app.url("/throw")), "status 92");
    app.seen.wait([&] { return app.seen.records.size() >= 5; });
    const std::lock_guard<std::mutex> lock(app.seen.mutex);
    const auto& records = app.seen.records;
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[1].method, "GET");
    EXPECT_EQ(records[1].target, "/text");
    EXPECT_EQ(records[1].version, "2");
    EXPECT_EQ(records[1].status, 200u);
    EXPECT_FALSE(records[1].error);
    // The reply's bytes as the handler wrote them, as over HTTP/1.1; a file's included.
    EXPECT_EQ(records[1].bytes_sent, records[0].bytes_sent);
    EXPECT_EQ(records[3].bytes_sent, records[2].bytes_sent);
    EXPECT_GT(records[3].bytes_sent, WebApp::file_size);
    EXPECT_EQ(records[4].target, "/throw");
    EXPECT_TRUE(records[4].error);
}

// HEAD served by the GET handler: the head with its length, no body, no file read.
TEST(H2WebApp, HeadFromGet) {
    WebApp app;
    app.test.server.config.head_from_get = true;
    app.test.start();
    const std::string head = curl("--http2-prior-knowledge --head " + app.url("/file"));
    EXPECT_EQ(head.rfind("HTTP/2 200 \r\n", 0), 0u) << head;
    EXPECT_NE(head.find("content-length: " + std::to_string(WebApp::file_size)), std::string::npos)
        << head;
    EXPECT_EQ(app.frames("streams 'HEAD /text' 'HEAD /nowhere'"), "1 200 \n3 reset 8\n");

    WebApp off;
    off.test.start();
    EXPECT_EQ(off.frames("streams 'HEAD /text'"), "1 reset 8\n");
}

// With a deadline each send renews, a reply that keeps sending outlives `content_timeout`, and
// one that stops sending is reset at the deadline.
TEST(H2WebApp, EachSendRenewsTheDeadline) {
    WebApp app;
    auto& server = app.test.server;
    server.config.content_timeout = 1;
    server.config.send_idle_timeout = 1;
    const auto drip = [&server](std::size_t pieces) {
        return [&server, pieces](std::shared_ptr<Response> response, auto) {
            std::thread([&server, response, pieces] {
                Vantor::write_head(*response, 200, {{"Transfer-Encoding", "chunked"}});
                for (std::size_t piece = 0; piece < pieces; ++piece) {
                    Vantor::write_chunk(*response, "drop ");
                    std::promise<void> sent;
                    server.send(response, [&sent](const auto&) { sent.set_value(); });
                    sent.get_future().wait();
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                Vantor::write_last_chunk(*response);
            }).detach();
        };
    };
    server.resources["^/drip$"]["GET"] = drip(5);
    std::shared_ptr<Response> held;  // the reply that stops sending, unfinished
    server.resources["^/stall$"]["GET"] = [&server, &held](std::shared_ptr<Response> response,
                                                           auto) {
        Vantor::write_head(*response, 200, {{"Transfer-Encoding", "chunked"}});
        Vantor::write_chunk(*response, "once");
        server.send(response);
        held = std::move(response);
    };
    app.test.start();
    EXPECT_EQ(curl("--http2-prior-knowledge " + app.url("/drip")), "drop drop drop drop drop ");
    EXPECT_EQ(app.frames("streams 'GET /stall'"), "1 reset 8\n");
    EXPECT_TRUE(app.reported(boost::asio::error::timed_out));
}

}  // namespace
