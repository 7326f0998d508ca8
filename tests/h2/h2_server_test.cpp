// The servers over HTTP/2, with the routes and handlers written for HTTP/1.1: curl, nghttp and
// h2load as clients over loopback, and a raw-socket client (h2_frames.py, on Python's h2) for
// the cases that take exact frames.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vantor/https_server.hpp>
#include <vantor/reply.hpp>
#include <vantor/unix_server.hpp>

#include "certificates.hpp"
#include "command.hpp"
#include "h2_curl.hpp"
#include "scratch_directory.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::BasicTestServer;
using vantor_test::curl;
using vantor_test::run_command;

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// A file of `size` bytes in which every position tells its own offset.
std::string numbered_bytes(std::size_t size) {
    std::string bytes;
    for (std::size_t line = 0; bytes.size() < size; ++line) {
        bytes += std::to_string(line) + "\n";
    }
    bytes.resize(size);
    return bytes;
}

/// A reply a handler holds until the test lets it go.
struct HeldReply {
    std::promise<void> taken;
    std::shared_ptr<void> response;
};

/// The routes every case serves: replies framed each way a handler may frame them, a body
/// echoed, failures of the handler's own, and replies made on other threads.
template <class Server>
void add_routes(Server& server, const std::string& file, std::shared_ptr<HeldReply> held = {}) {
    using Response = typename Server::Response;
    using Request = Vantor::Request;
    auto& routes = server.resources;
    routes["^/text$"]["GET"] = [](auto response, auto) {
        Vantor::write_reply(*response, 200, "text", {{"Content-Type", "text/plain"}});
    };
    routes["^/chunked$"]["GET"] = [](auto response, auto) {
        Vantor::write_head(*response, 200,
                           {{"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}});
        Vantor::write_chunk(*response, "chunked ");
        Vantor::write_chunk(*response, "body");
        Vantor::write_last_chunk(*response);
    };
    routes["^/until-close$"]["GET"] = [](auto response, auto) {
        *response << "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody to the end";
        response->close_after_reply = true;
    };
    routes["^/echo$"]["POST"] = [](auto response, std::shared_ptr<Request> request) {
        Vantor::write_reply(*response, 200, request->body.read_all());
    };
    routes["^/big$"]["GET"] = [](auto response, auto) {
        Vantor::write_reply(*response, 200, std::string(1 << 20, 'b'));
    };
    routes["^/throw$"]["GET"] = [](auto response, auto) {
        *response << "HTTP/1.1 200 OK\r\n";
        throw std::runtime_error("handler failed");
    };
    routes["^/bad-head$"]["GET"] = [](auto response, auto) {
        *response << "not a status line\r\n\r\n";
    };
    // Head, a chunk and the rest, each sent from a thread of the handler's own.
    routes["^/deferred$"]["GET"] = [&server](std::shared_ptr<Response> response, auto) {
        std::thread([&server, response] {
            Vantor::write_head(*response, 200, {{"Transfer-Encoding", "chunked"}});
            Vantor::write_chunk(*response, "first ");
            server.send(response, [&server, response](const boost::system::error_code& error) {
                if (!error) {
                    Vantor::write_chunk(*response, "second");
                    Vantor::write_last_chunk(*response);
                }
            });
        }).detach();
    };
    // The file, whole or promised longer than it is, from a descriptor the callback closes.
    const auto send_file = [&server, file](std::uint64_t promised) {
        return [&server, file, promised](std::shared_ptr<Response> response, auto) {
            const int descriptor = ::open(file.c_str(), O_RDONLY);
            const auto size = static_cast<std::uint64_t>(::lseek(descriptor, 0, SEEK_END));
            const auto length = promised ? promised : size;
            Vantor::write_head(*response, 200, {{"Content-Length", std::to_string(length)}});
            server.send_file(
                response, descriptor, 0, length,
                [descriptor](const boost::system::error_code&) { ::close(descriptor); });
        };
    };
    routes["^/file$"]["GET"] = send_file(0);
    routes["^/short-file$"]["GET"] = send_file(4 << 20);
    routes["^/held$"]["GET"] = [held](std::shared_ptr<Response> response, auto) {
        held->response = response;
        held->taken.set_value();
    };
}

/// A server of `Server`'s kind with the routes, its errors recorded, and a file to send.
template <class Server>
class H2Fixture {
  public:
    template <class... Arguments>
    explicit H2Fixture(Arguments&&... arguments) : test(std::forward<Arguments>(arguments)...) {
        std::ofstream(file(), std::ios::binary) << numbered_bytes(1 << 20);
        test.record_errors();
        add_routes(test.server, file(), held);
    }

    std::string file() const { return scratch.file("served"); }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(test.port()) + path;
    }
    /// What h2_frames.py prints for `case_arguments`, over TLS when `tls` names a version.
    std::string frames(const std::string& case_arguments) const {
        return run_command("timeout 60 env H2_TLS=" + tls + " " H2_PYTHON " " H2_FRAMES_SCRIPT " " +
                           std::to_string(test.port()) + " " + case_arguments + " 2>&1")
            .output;
    }
    bool reported(const boost::system::error_code& error) {
        for (const auto& seen : test.errors.snapshot()) {
            if (seen == error) {
                return true;
            }
        }
        return false;
    }

    vantor_test::ScratchDirectory scratch;
    std::shared_ptr<HeldReply> held = std::make_shared<HeldReply>();
    BasicTestServer<Server> test;
    std::string tls;
};

using Cleartext = H2Fixture<Vantor::Server>;

/// A server over TLS that the Python clients speak TLS `version` to.
struct Tls : vantor_test::Certificates, H2Fixture<Vantor::HttpsServer> {
    explicit Tls(const std::string& version = "1.3")
        : H2Fixture<Vantor::HttpsServer>(server_certificate, server_key) {
        tls = version;
    }
};

// Each way a handler frames its reply arrives over HTTP/2 with the body HTTP/1.1 gets, and
// the fields that belong to one HTTP/1.1 connection dropped.
TEST(H2Server, RepliesAsOverHttp1) {
    Cleartext fixture;
    fixture.test.start();
    struct Row {
        const char* arguments;
        const char* body;
    };
    const Row rows[] = {
        {"/text", "text"},
        {"/chunked", "chunked body"},
        {"/until-close", "body to the end"},
        {"--data-binary hello /echo", "hello"},
    };
    for (const auto& row : rows) {
        std::string arguments = row.arguments;
        const auto at = arguments.rfind(' ');
        const std::string url =
            fixture.url(at == std::string::npos ? arguments : arguments.substr(at + 1));
        const std::string options = at == std::string::npos ? "" : arguments.substr(0, at);
        EXPECT_EQ(curl(options + " --http1.1 " + url), row.body) << row.arguments;
        const std::string h2 = curl(options + " --include --http2-prior-knowledge " + url);
        EXPECT_EQ(h2.rfind("HTTP/2 200 \r\n", 0), 0u) << h2;
        EXPECT_EQ(h2.substr(h2.find("\r\n\r\n") + 4), row.body) << row.arguments;
        EXPECT_EQ(h2.find("transfer-encoding"), std::string::npos) << h2;
        EXPECT_EQ(h2.find("connection"), std::string::npos) << h2;
    }
    // The handler's names go out in lower case, as HTTP/2 requires.
    EXPECT_NE(curl("--include --http2-prior-knowledge " + fixture.url("/text"))
                  .find("\r\ncontent-type: text/plain\r\n"),
              std::string::npos);
    // A body beyond the stream's window, and one file of 1 MiB sent from its descriptor.
    std::ofstream(fixture.scratch.file("upload"), std::ios::binary) << numbered_bytes(3 << 20);
    EXPECT_EQ(curl("--http2-prior-knowledge --data-binary @" + fixture.scratch.file("upload") +
                   " -o " + fixture.scratch.file("echoed") + " " + fixture.url("/echo")),
              "");
    EXPECT_EQ(read_file(fixture.scratch.file("echoed")), numbered_bytes(3 << 20));
    EXPECT_EQ(curl("--http2-prior-knowledge " + fixture.url("/file")), numbered_bytes(1 << 20));
    // Promised longer than the file: the stream cannot end well, and is reset.
    EXPECT_EQ(curl("--http2-prior-knowledge -o /dev/null " + fixture.url("/short-file")),
              "status 92");
    EXPECT_TRUE(fixture.test.errors.snapshot().size() >= 1);

    const auto nghttp = run_command("timeout 20 nghttp -nv " + fixture.url("/chunked") + " 2>&1");
    EXPECT_EQ(nghttp.status, 0) << nghttp.output;
    EXPECT_EQ(nghttp.output.find("RST_STREAM"), std::string::npos) << nghttp.output;
}

// Replies made on other threads, a `send` between their parts, many streams at once on each
// connection.
TEST(H2Server, DeferredRepliesOnManyStreams) {
    Cleartext fixture;
    fixture.test.server.config.worker_threads = 3;
    fixture.test.start();
    const auto load =
        run_command("timeout 60 h2load -n 600 -c 6 -m 20 " + fixture.url("/deferred") + " 2>&1");
    EXPECT_NE(load.output.find("600 succeeded, 0 failed, 0 errored"), std::string::npos)
        << load.output;
    EXPECT_EQ(curl("--http2-prior-knowledge " + fixture.url("/deferred")), "first second");
    EXPECT_EQ(fixture.test.errors.snapshot().size(), 0u);
}

// A handler that throws, and one that writes no HTTP reply, each reset their own stream; the
// stream beside them on the same connection is answered.
TEST(H2Server, AFailedStreamIsResetAlone) {
    Cleartext fixture;
    fixture.test.start();
    EXPECT_EQ(fixture.frames("streams 'GET /throw' 'GET /bad-head' 'GET /text'"),
              "1 reset 2\n3 reset 2\n5 200 text\n");
    fixture.test.errors.wait_for(2);
    EXPECT_TRUE(fixture.reported(
        boost::system::errc::make_error_code(boost::system::errc::operation_canceled)));
    EXPECT_TRUE(fixture.reported(
        boost::system::errc::make_error_code(boost::system::errc::protocol_error)));
}

// RFC 9113's requirements, one row each in h2_conformance.py, on connections of their own:
// every row as expected, in cleartext and over TLS. Replies to /wait never come, so that their
// streams stay open.
template <class Fixture>
void expect_conformance_rows(Fixture& fixture) {
    using Response = typename decltype(fixture.test.server)::Response;
    std::mutex mutex;
    std::vector<std::shared_ptr<Response>> waiting;
    fixture.test.server.resources["^/wait$"]["GET"] = [&](auto response, auto) {
        const std::lock_guard<std::mutex> lock(mutex);
        waiting.push_back(std::move(response));
    };
    fixture.test.start();
    const auto rows = run_command("timeout 120 env H2_TLS=" + fixture.tls +
                                  " " H2_PYTHON " " H2_CONFORMANCE_SCRIPT " " +
                                  std::to_string(fixture.test.port()) + " 2>&1");
    EXPECT_EQ(rows.status, 0) << rows.output;
    fixture.test.stop();
    const std::lock_guard<std::mutex> lock(mutex);
    waiting.clear();
}

TEST(H2Server, ConformanceRows) {
    Cleartext cleartext;
    expect_conformance_rows(cleartext);
    Tls tls;
    expect_conformance_rows(tls);
}

// Limits: a body beyond the largest allowed resets its stream only; a burst of resets, a
// window never opened (under the reply's deadline) and an idle connection are each ended.
TEST(H2Server, LimitsEndStreamsAndConnections) {
    Cleartext fixture;
    auto& config = fixture.test.server.config;
    config.max_content_length = 10;
    config.content_timeout = 1;
    config.http2.idle_timeout = 1;
    fixture.test.start();
    EXPECT_EQ(fixture.frames("streams 'POST /echo=100' 'POST /echo=5'"),
              "1 reset 8\n3 200 xxxxx\n");
    EXPECT_TRUE(fixture.reported(boost::asio::error::message_size));

    // GOAWAY with an error long before the last of the streams.
    const std::string burst = fixture.frames("rapid_reset");
    EXPECT_EQ(burst.rfind("goaway ", 0), 0u) << burst;
    EXPECT_EQ(burst.rfind("goaway 0 ", 0), std::string::npos) << burst;
    EXPECT_LT(std::stoi(burst.substr(burst.find("last=") + 5)), 1000) << burst;

    EXPECT_EQ(fixture.frames("closed_window"), "1 reset 8\n");  // CANCEL
    fixture.test.errors.wait_for(fixture.test.errors.snapshot().size() + 1);
    EXPECT_TRUE(fixture.reported(boost::asio::error::timed_out));

    EXPECT_EQ(fixture.frames("idle"), "goaway 0 last=0\nclosed\n");
}

// Bodies beyond the memory all of them may hold wait for it, their windows closed, and each
// arrives whole in turn.
TEST(H2Server, BodiesWaitForMemory) {
    Cleartext fixture;
    fixture.test.server.config.max_body_memory = 64 * 1024;
    fixture.test.start();
    std::ofstream(fixture.scratch.file("upload"), std::ios::binary) << numbered_bytes(1 << 20);
    const auto load =
        run_command("timeout 60 h2load -n 12 -c 2 -m 6 -d " + fixture.scratch.file("upload") + " " +
                    fixture.url("/echo") + " 2>&1");
    EXPECT_NE(load.output.find("12 succeeded, 0 failed, 0 errored"), std::string::npos)
        << load.output;
    EXPECT_EQ(fixture.test.errors.snapshot().size(), 0u);
}

// A stop sends GOAWAY naming the stream under way, lets it finish, then closes.
TEST(H2Server, StopFinishesOpenStreams) {
    Cleartext fixture;
    fixture.test.start();
    auto client = std::async(std::launch::async, [&] { return fixture.frames("held"); });
    ASSERT_EQ(fixture.held->taken.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
    std::thread stopping([&] { fixture.test.stop(); });
    // The GOAWAY goes out before the held reply does: give it the time to arrive first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        auto response = std::static_pointer_cast<Vantor::Server::Response>(
            std::exchange(fixture.held->response, nullptr));
        Vantor::write_reply(*response, 200, "held");
    }
    stopping.join();
    EXPECT_EQ(client.get(), "sent\ngoaway 0 last=1\n1 200 held\nclosed\n");
}

// Over TLS, ALPN picks h2 for a client that offers it; switched off, the server offers only
// HTTP/1.1, over TLS and in cleartext alike.
TEST(H2Server, AlpnAndTheSwitch) {
    vantor_test::Certificates certificates;
    H2Fixture<Vantor::HttpsServer> tls(certificates.server_certificate, certificates.server_key);
    tls.test.start();
    const std::string trust = "--cacert " + certificates.ca + " ";
    const std::string reply = curl(trust + "--include --http2 " + tls.url("/text", "https"));
    EXPECT_EQ(reply.rfind("HTTP/2 200 \r\n", 0), 0u) << reply;
    EXPECT_EQ(curl(trust + "--http2 " + tls.url("/file", "https")), numbered_bytes(1 << 20));
    EXPECT_EQ(curl(trust + "--http2 " + tls.url("/deferred", "https")), "first second");

    H2Fixture<Vantor::HttpsServer> off(certificates.server_certificate, certificates.server_key);
    off.test.server.config.http2.enabled = false;
    off.test.start();
    const std::string http1 = curl(trust + "--include --http2 " + off.url("/text", "https"));
    EXPECT_EQ(http1.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << http1;

    Cleartext cleartext_off;
    cleartext_off.test.server.config.http2.enabled = false;
    cleartext_off.test.start();
    EXPECT_NE(curl("--http2-prior-knowledge " + cleartext_off.url("/text")), "text");
    EXPECT_EQ(curl(cleartext_off.url("/text")), "text");
}

// Over TLS the session is driven past the stream's engine once ALPN chose h2: requests sent in
// the packet of the handshake's Finished are all served; a deadline still ends a stream; a
// connection that ends sends close_notify (a missing one reads as "cut"), over TLS 1.3 and 1.2.
TEST(H2Server, OverTls) {
    std::string handed_over;
    for (int stream = 1; stream <= 99; stream += 2) {
        handed_over += std::to_string(stream) + " 200 4 text\n";
    }
    handed_over += "101 200 40960 pppp\n";
    const struct {
        const char* version;
        const char* arguments;
        std::string expected;
    } cases[] = {
        {"1.3", "handover", handed_over},
        {"1.3", "streams 'POST /echo=5'", "1 200 xxxxx\n"},
        {"1.3", "closed_window", "1 reset 8\n"},
        {"1.3", "idle", "goaway 0 last=0\nclosed\n"},
        {"1.2", "streams 'POST /echo=5'", "1 200 xxxxx\n"},
        {"1.2", "idle", "goaway 0 last=0\nclosed\n"},
    };
    for (const auto& each : cases) {
        Tls fixture(each.version);
        fixture.test.server.config.content_timeout = 1;
        fixture.test.server.config.http2.idle_timeout = 1;
        fixture.test.start();
        EXPECT_EQ(fixture.frames(each.arguments), each.expected)
            << each.version << " " << each.arguments;
    }
}

// Real clients over TLS: many streams at once, and bodies of several records each way.
TEST(H2Server, ClientsOverTls) {
    Tls fixture;
    fixture.test.start();
    std::ofstream(fixture.scratch.file("upload"), std::ios::binary) << numbered_bytes(100000);
    const auto load =
        run_command("timeout 60 h2load -n 400 -c 4 -m 10 -d " + fixture.scratch.file("upload") +
                    " " + fixture.url("/echo", "https") + " 2>&1");
    EXPECT_NE(load.output.find("400 succeeded, 0 failed, 0 errored"), std::string::npos)
        << load.output;
    const auto nghttp = run_command("timeout 60 nghttp -n " + fixture.url("/file", "https") + " " +
                                    fixture.url("/big", "https") + " 2>&1");
    EXPECT_EQ(nghttp.status, 0) << nghttp.output;
    EXPECT_EQ(fixture.test.errors.snapshot().size(), 0u);
}

// A client that stops reading in the middle of large replies: their deadline still ends them.
TEST(H2Server, StalledReaderOverTls) {
    Tls fixture;
    fixture.test.server.config.content_timeout = 1;
    fixture.test.start();
    auto client = std::async(std::launch::async, [&] { return fixture.frames("stalled"); });
    fixture.test.errors.wait_for(1, std::chrono::seconds(10));
    EXPECT_TRUE(fixture.reported(boost::asio::error::timed_out));
    EXPECT_EQ(client.get(), "sent\n");
}

// Headless Chromium loads a page over HTTPS, and the page's script fetches a second resource:
// both requests reach their handlers as HTTP/2, which is what the DOM it dumps shows.
TEST(H2Server, ChromiumSpeaksHttp2) {
    const auto which = run_command("command -v chromium");
    if (which.status != 0) {
        GTEST_SKIP() << "no chromium on PATH";
    }
    vantor_test::Certificates certificates;
    H2Fixture<Vantor::HttpsServer> tls(certificates.server_certificate, certificates.server_key);
    auto& routes = tls.test.server.resources;
    routes["^/$"]["GET"] = [](auto response, std::shared_ptr<Vantor::Request> request) {
        Vantor::write_reply(*response, 200,
                            "<!DOCTYPE html><p id=page>" + request->version +
                                "</p><p id=fetched></p><script>fetch('/version').then(r => "
                                "r.text()).then(t => { fetched.textContent = t; });</script>",
                            {{"Content-Type", "text/html"}});
    };
    routes["^/version$"]["GET"] = [](auto response, std::shared_ptr<Vantor::Request> request) {
        Vantor::write_reply(*response, 200, request->version, {{"Content-Type", "text/plain"}});
    };
    tls.test.start();
    const std::string profile = tls.scratch.file("profile");
    const auto page = run_command(
        "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic "
        "--no-first-run --disable-background-networking --disable-component-update "
        "--disable-sync --disable-extensions --disable-dev-shm-usage --no-proxy-server "
        "--ignore-certificate-errors --user-data-dir=" +
        profile + " --virtual-time-budget=5000 --dump-dom " + tls.url("/", "https") +
        " 2>/dev/null");
    EXPECT_NE(page.output.find("<p id=\"page\">2</p>"), std::string::npos) << page.output;
    EXPECT_NE(page.output.find("<p id=\"fetched\">2</p>"), std::string::npos) << page.output;
}

TEST(H2Server, UnixSocketWithPriorKnowledge) {
    H2Fixture<Vantor::UnixServer> fixture;
    fixture.test.server.path = fixture.scratch.file("socket");
    fixture.test.start();
    EXPECT_EQ(curl("--http2-prior-knowledge --unix-socket " + fixture.test.server.path +
                   " http://localhost/chunked"),
              "chunked body");
}

}  // namespace
