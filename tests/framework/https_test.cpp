// The server over TLS, driven by curl, by Python's ssl module and by raw sockets: verified
// sessions, keep-alive and pipelining, close_notify, the versions refused, client certificates,
// and clients that never speak TLS or never finish the handshake.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <vantor/https_server.hpp>

#include "certificates.hpp"
#include "command.hpp"
#include "file_routes.hpp"
#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::CommandResult;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::run_command;
using HttpsTestServer = vantor_test::BasicTestServer<Vantor::HttpsServer>;
using Clock = std::chrono::steady_clock;

/// A body of `size` bytes that is not periodic, so that lost or repeated pieces show.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; ++at) {
        bytes[at] = static_cast<char>('a' + (at * 7 + at / 977) % 26);
    }
    return bytes;
}

// Streams GET /stream/<n> through `send` in pieces, each after the last has left.
void stream_from(Vantor::HttpsServer& server,
                 const std::shared_ptr<Vantor::HttpsServer::Response>& response,
                 std::shared_ptr<const std::string> body, std::size_t offset) {
    const std::size_t piece = std::min<std::size_t>(64 * 1024, body->size() - offset);
    response->write(body->data() + offset, static_cast<std::streamsize>(piece));
    if (offset + piece == body->size()) {
        return;
    }
    server.send(response, [&server, response, body, next = offset + piece](const auto& error) {
        if (!error) {
            stream_from(server, response, body, next);
        }
    });
}

// Reads a streamed body a piece at a time, then answers as the echo does.
class StreamedEcho : public std::enable_shared_from_this<StreamedEcho> {
  public:
    using Response = Vantor::HttpsServer::Response;
    StreamedEcho(std::shared_ptr<Response> response, std::shared_ptr<Vantor::BodyReader> body)
        : response_(std::move(response)), body_(std::move(body)) {}

    void read() {
        body_->read([self = shared_from_this()](const boost::system::error_code& error,
                                                std::string_view piece) {
            if (error) {
                return;
            }
            if (piece.empty()) {
                *self->response_ << vantor_test::echoed("POST", "/streamed", self->received_);
                return;
            }
            self->received_.append(piece);
            self->read();
        });
    }

  private:
    std::shared_ptr<Response> response_;
    std::shared_ptr<Vantor::BodyReader> body_;
    std::string received_;
};

void register_resources(Vantor::HttpsServer& server) {
    using Server = Vantor::HttpsServer;
    server.resources["^/info$"]["GET"] = vantor_test::answer<Server>("ok");
    server.resources["^/echo$"]["POST"] = vantor_test::echo<Server>();
    server.streamed_resources["^/streamed$"]["POST"] = [](auto response, auto, auto body) {
        std::make_shared<StreamedEcho>(std::move(response), std::move(body))->read();
    };
    server.resources["^/peer$"]["GET"] = [](const auto& response, const auto& request) {
        *response << ok(request->remote_address);
    };
    server.resources["^/stream/([0-9]+)$"]["GET"] = [&server](const auto& response,
                                                              const auto& request) {
        auto body =
            std::make_shared<const std::string>(pattern(std::stoul(request->route_match[1].str())));
        *response << "HTTP/1.1 200 OK\r\nContent-Length: " << body->size() << "\r\n\r\n";
        stream_from(server, response, body, 0);
    };
    // Answered from a thread of its own, as a handler that hands its work on does.
    server.resources["^/later$"]["GET"] = [](auto response, const auto&) {
        std::thread([response = std::move(response)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            *response << ok("later");
        }).detach();
    };
}

class Https : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { certificates_ = std::make_unique<vantor_test::Certificates>(); }
    static void TearDownTestSuite() { certificates_.reset(); }

    void start(std::int64_t request_timeout = 5, const std::string& client_ca = {}) {
        start(std::make_unique<HttpsTestServer>(certificates_->server_certificate,
                                                certificates_->server_key, client_ca),
              request_timeout);
    }

    void start(std::unique_ptr<HttpsTestServer> server, std::int64_t request_timeout = 5) {
        test_ = std::move(server);
        test_->server.config.request_timeout = request_timeout;
        // Several service threads, so that the sanitizers see TLS sessions on more than one.
        test_->server.config.worker_threads = 4;
        register_resources(test_->server);
        test_->record_errors();
        test_->start();
    }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(test_->port()) + path;
    }

    /// curl over HTTP/1.1 (these cases are HTTP/1.1's; HTTP/2 over TLS has tests of its own),
    /// verifying the server against the test's authority unless told otherwise.
    CommandResult curl(const std::string& arguments, bool verify = true) const {
        return run_command("curl --http1.1 --silent --show-error --max-time 20 " +
                           (verify ? "--cacert " + certificates_->ca + " " : std::string()) +
                           arguments + " 2>&1");
    }

    CommandResult python_client(const std::string& arguments) const {
        return run_command("timeout 60 python3 " TLS_CLIENT_SCRIPT " " +
                           std::to_string(test_->port()) + " " + certificates_->ca + " " +
                           arguments + " 2>&1");
    }

    static inline std::unique_ptr<vantor_test::Certificates> certificates_;
    std::unique_ptr<HttpsTestServer> test_;
};

TEST_F(Https, CurlVerifiesTheServerAndGetsEveryReplyIntact) {
    start();
    const std::string upload = pattern(1024 * 1024 + 17);
    const std::string upload_file = certificates_->directory_.file("upload");
    std::ofstream(upload_file, std::ios::binary) << upload;

    struct Case {
        const char* name;
        std::string arguments;
        std::string output;
    };
    const Case cases[] = {
        {"a short reply", url("/info"), "ok"},
        {"the peer's address", url("/peer"), "127.0.0.1"},
        {"a body of a megabyte echoed", "--data-binary @" + upload_file + " " + url("/echo"),
         "POST /echo " + upload},
        {"a body of a megabyte streamed, chunked",
         "-H 'Transfer-Encoding: chunked' --data-binary @" + upload_file + " " + url("/streamed"),
         "POST /streamed " + upload},
        {"a body of a megabyte streamed, after 100-continue",
         "-X POST -T " + upload_file + " " + url("/streamed"), "POST /streamed " + upload},
        {"a reply streamed in pieces",
         "--output /dev/null --write-out %{size_download} " + url("/stream/4000000"), "4000000"},
        {"a reply from another thread", url("/later"), "later"},
        {"several on one connection", url("/info") + " " + url("/later") + " " + url("/info"),
         "oklaterok"},
        // Well past the small buffer an idle connection's read waits in.
        {"a head of 20 KB, twice on one connection",
         "--header X-Long:" + std::string(20000, 'x') + " " + url("/info") + " " + url("/info"),
         "okok"},
    };
    for (const auto& row : cases) {
        const auto result = curl(row.arguments);
        EXPECT_EQ(result.status, 0) << row.name << ": " << result.output.substr(0, 200);
        EXPECT_TRUE(result.output == row.output)
            << row.name << ": " << result.output.substr(0, 200);
    }
    // Without the authority curl refuses the server: verification is really on.
    EXPECT_EQ(curl(url("/info"), false).status, 60);
}

// File ranges go through the TLS stream piece by piece: exact bytes, several on one
// connection, and a file shorter than its range cut short after what it had.
TEST_F(Https, FileRangesArriveIntactAndAShortFileEndsItsReplyEarly) {
    const std::string contents = vantor_test::file_pattern(3 * 1024 * 1024 + 999);
    const std::string path = certificates_->directory_.file("data.bin");
    vantor_test::write_file(path, contents);
    auto outcomes = std::make_shared<vantor_test::FileOutcomes>();
    auto server = std::make_unique<HttpsTestServer>(certificates_->server_certificate,
                                                    certificates_->server_key, std::string());
    vantor_test::serve_file_ranges(server->server, path, outcomes);
    start(std::move(server));

    const auto whole = "/range/0/" + std::to_string(contents.size());
    const auto part = "/later/131000/1000000";
    const auto result = curl(url(whole) + " " + url(part));
    EXPECT_EQ(result.status, 0) << result.output.substr(0, 200);
    EXPECT_TRUE(result.output == contents + vantor_test::after_file +
                                     contents.substr(131000, 1000000) + vantor_test::after_file);

    const auto tail = contents.size() - 10;
    const auto received = certificates_->directory_.file("received");
    const auto short_file =
        curl("--output " + received + " " + url("/range/" + std::to_string(tail) + "/100"));
    // curl's "partial file": the connection ended before the declared length.
    EXPECT_EQ(short_file.status, 18) << short_file.output;
    std::ifstream kept(received, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), contents.substr(tail));
    const auto told = outcomes->snapshot();
    ASSERT_EQ(told.size(), 3u);
    EXPECT_FALSE(told[0]);
    EXPECT_FALSE(told[1]);
    EXPECT_EQ(told[2], boost::asio::error::eof);
}

TEST_F(Https, PythonKeepsAliveAndPipelinesAndSeesCloseNotifyAtTheEnd) {
    start();
    const auto result = python_client("session");
    // Connected with 1.2 or later; one reply; three pipelined replies, then close_notify
    // rather than a bare end of the stream; then, on a connection of its own, the one reply
    // due before requests that came behind a `Connection: close`.
    EXPECT_EQ(result.output, "True\nTrue\nTrue close_notify\nTrue close_notify\n");
}

TEST_F(Https, OnlyTls12AndLaterAreSpoken) {
    // A context that would allow every version, as a system configuration may: the server
    // still refuses those before 1.2.
    boost::asio::ssl::context lenient(boost::asio::ssl::context::tls_server);
    lenient.use_certificate_chain_file(certificates_->server_certificate);
    lenient.use_private_key_file(certificates_->server_key, boost::asio::ssl::context::pem);
    ::SSL_CTX_set_security_level(lenient.native_handle(), 0);
    start(std::make_unique<HttpsTestServer>(std::move(lenient)));
    const std::pair<const char*, const char*> versions[] = {
        {"1", "refused\n"},
        {"1.1", "refused\n"},
        {"1.2", "served close_notify\n"},
        {"1.3", "served close_notify\n"},
    };
    for (const auto& [version, outcome] : versions) {
        EXPECT_EQ(python_client(std::string("version ") + version).output, outcome)
            << "TLS " << version;
    }
}

// A client that speaks no TLS is cut at once; one that never finishes its handshake, at the
// deadline of a request head. Neither gets anything it could take for HTTP, and each is
// reported once.
TEST_F(Https, HandshakesThatCannotSucceedAreCut) {
    using std::chrono::milliseconds;
    start(2);
    struct Case {
        const char* name;
        std::string bytes;
        milliseconds earliest;
        milliseconds latest;
    };
    const Case cases[] = {
        {"plain HTTP", "GET /info HTTP/1.1\r\nHost: x\r\n\r\n", milliseconds(0),
         milliseconds(1500)},
        {"garbage", std::string("\x00\xff\x13\x37 not a record at all\r\n\r\n", 28),
         milliseconds(0), milliseconds(1500)},
        {"nothing sent", "", milliseconds(1900), milliseconds(5000)},
        {"half a record header", std::string("\x16\x03\x01", 3), milliseconds(1900),
         milliseconds(5000)},
    };
    std::size_t reported = 0;
    for (const auto& row : cases) {
        RawClient client(test_->port());
        const auto began = Clock::now();
        ASSERT_TRUE(client.send(row.bytes));
        const std::string received = client.read_until_closed(std::chrono::seconds(10));
        const auto held = Clock::now() - began;
        EXPECT_TRUE(client.closed()) << row.name;
        EXPECT_GE(held, row.earliest) << row.name;
        EXPECT_LT(held, row.latest) << row.name;
        // At most a TLS alert.
        EXPECT_EQ(received.find("HTTP"), std::string::npos) << row.name;
        EXPECT_EQ(test_->errors.wait_for(++reported).size(), reported) << row.name;
    }
    EXPECT_EQ(curl(url("/info")).output, "ok");
}

// The limits and deadlines of a connection hold over TLS as over TCP, and a connection they end
// is cut at once: no close_notify.
TEST_F(Https, LimitsAndDeadlinesCutTheConnectionWithoutCloseNotify) {
    // A deadline closes the socket under the pending read, which then fails in one of these
    // ways, depending on which thread sees the close first.
    const std::set<boost::system::error_code> cut_by_deadline = {
        boost::asio::error::operation_aborted, boost::asio::error::bad_descriptor,
        boost::asio::ssl::error::stream_truncated};
    struct Case {
        const char* name;
        std::string request;
        std::string outcome;  // bytes received, how the stream ended, seconds
        std::set<boost::system::error_code> reported;
    };
    const Case cases[] = {
        {"a head over the limit",
         "GET /info HTTP/1.1\r\nX: " + std::string(2000, 'x') + "\r\n\r\n",
         "0 truncated 0\n",
         {boost::asio::error::message_size}},
        {"a body that stalls", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
         "0 truncated 1\n", cut_by_deadline},
        {"a kept connection left idle", "GET /info HTTP/1.1\r\n\r\n",
         std::to_string(ok("ok").size()) + " truncated 2\n", cut_by_deadline},
    };
    for (const auto& row : cases) {
        auto server = std::make_unique<HttpsTestServer>(certificates_->server_certificate,
                                                        certificates_->server_key);
        server->server.config.max_head_size = 1024;
        server->server.config.content_timeout = 1;
        start(std::move(server), 2);
        const std::string request_file = certificates_->directory_.file("request");
        std::ofstream(request_file, std::ios::binary) << row.request;
        EXPECT_EQ(python_client("send < " + request_file).output, row.outcome) << row.name;
        const auto errors = test_->errors.wait_for(1);
        ASSERT_EQ(errors.size(), 1U) << row.name;
        EXPECT_EQ(row.reported.count(errors.front()), 1U)
            << row.name << ": " << errors.front().message();
    }
}

// A stop over TLS: requests that had come in records the server had not yet decrypted are
// served, and connections still in their handshake, which have sent no request, close at once.
TEST_F(Https, AStopServesRequestsInRecordsNotYetReadButNotHandshakesUnderWay) {
    using namespace std::chrono_literals;
    auto server = std::make_unique<HttpsTestServer>(certificates_->server_certificate,
                                                    certificates_->server_key);
    server->server.config.stop_timeout = 10;
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<Vantor::HttpsServer::Response> held;
    server->server.resources["^/held$"]["GET"] = [&](const auto& response, const auto&) {
        std::lock_guard<std::mutex> lock(mutex);
        held = response;
        changed.notify_all();
    };
    // A head deadline far beyond the grace: a stop that waited for the handshakes would wait the
    // whole grace.
    start(std::move(server), 30);

    std::vector<std::unique_ptr<RawClient>> handshaking;
    for (int at = 0; at < 20; ++at) {
        handshaking.push_back(std::make_unique<RawClient>(test_->port()));
        // Half a record header, or nothing at all.
        ASSERT_TRUE(handshaking.back()->send(at % 2 ? std::string("\x16\x03\x01", 3) : ""));
    }
    // Two requests, each in a record of its own, in one segment: the second waits undecrypted
    // while the first is served.
    const std::string request_file = certificates_->directory_.file("records");
    std::ofstream(request_file, std::ios::binary)
        << "GET /held HTTP/1.1\r\n\r\n" + std::string(1, '\0') + "GET /info HTTP/1.1\r\n\r\n";
    CommandResult pipelined;
    std::thread client([&] { pipelined = python_client("records < " + request_file); });
    bool arrived = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        arrived = changed.wait_for(lock, 20s, [&] { return held != nullptr; });
    }
    EXPECT_TRUE(arrived);

    test_->server.stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (held) {
            *held << ok("late");
            held.reset();
        }
    }
    client.join();
    EXPECT_EQ(pipelined.output, ok("late") + ok("ok") + " close_notify\n");
    // Well within the grace, which the handshakes did not hold up.
    EXPECT_TRUE(test_->start_returned(3s));
    for (const auto& connection : handshaking) {
        EXPECT_EQ(connection->read_until_closed(2s), "");
        EXPECT_TRUE(connection->closed());
    }
    // A connection closed in its handshake by a stop is not reported; the pipelining client's
    // own end may be.
    for (const auto& error : test_->errors.snapshot()) {
        EXPECT_TRUE(error == boost::asio::error::eof ||
                    error == boost::asio::ssl::error::stream_truncated)
            << error.message();
    }
}

TEST_F(Https, ClientCertificatesAreRequiredWhenAnAuthorityIsGiven) {
    start(5, certificates_->ca);
    const auto without = curl(url("/info"));
    EXPECT_NE(without.status, 0);
    EXPECT_NE(without.output, "ok");
    const auto with = curl("--cert " + certificates_->client_certificate + " --key " +
                           certificates_->client_key + " " + url("/info"));
    EXPECT_EQ(with.output, "ok");
}

}  // namespace
