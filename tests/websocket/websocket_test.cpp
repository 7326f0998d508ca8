// WebSocket routes served by the server itself (over TCP, TLS and Unix sockets), driven through
// real loopback sockets by real clients: Python's `websockets`, raw frames beside wsproto,
// Node's `ws`, and Beast's own client.

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <vantor/https_server.hpp>
#include <vantor/server.hpp>
#include <vantor/unix_server.hpp>
#include <vantor/websocket.hpp>

#include "certificates.hpp"
#include "command.hpp"
#include "process_probe.hpp"
#include "raw_client.hpp"
#include "scratch_directory.hpp"
#include "test_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;
using TlsSocket = asio::ssl::stream<Tcp::socket>;
using vantor_test::run_command;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Ten times slower and more: the loads below are cut to what such a build runs in seconds.
constexpr bool kSanitized = true;
// The sanitizers' runtime has it; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
constexpr bool kSanitized = false;
#endif

/// What the endpoints' handlers saw, one line each, waited on by the tests.
class EventLog {
  public:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }

    bool wait_for(const std::string& line, std::chrono::seconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class WebSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto echo = [](const auto& connection, Vantor::WebSocketMessage kind,
                             std::string payload) { connection->send(std::move(payload), kind); };
        endpoints["/echo"].on_message = echo;
        endpoints["/proto"].subprotocols = {"chat.v2", "chat.v1"};
        endpoints["/proto"].on_message = echo;
        endpoints["^/rooms/([a-z]+)$"].on_open = [](const auto& connection, const auto& request) {
            connection->send("room " + request->route_match[1].str());
        };
        endpoints["/refuse"].on_handshake = [](const auto&, Vantor::WebSocketHandshake& answer) {
            answer.refuse(403, "members only");
            answer.headers.emplace("X-Reason", "closed room");
        };
        endpoints["/hold"].on_open = [this](const auto& connection, const auto&) {
            {
                std::lock_guard<std::mutex> lock(held_mutex_);
                held_ = connection;
            }
            log.add("open");
        };
        endpoints["/hold"].on_message = [this](const auto&, Vantor::WebSocketMessage,
                                               std::string payload) {
            log.add("message " + payload);
        };
        for (auto& [pattern, endpoint] : endpoints) {
            endpoint.on_close = [this](const auto&, std::uint16_t code, const std::string&) {
                log.add("close " + std::to_string(code));
            };
            endpoint.on_error = [this](const auto&, const boost::system::error_code& error) {
                log.add("error " + error.message());
            };
        }
    }

    void TearDown() override {
        forget_held();
        EXPECT_TRUE(stop_server(10s));
    }

    /// Serves `endpoints` from a server on a loopback port; `threads` run the connections.
    void start(int threads = 3) {
        tcp_.emplace();
        if (prepare_tcp) {
            prepare_tcp(tcp_->server);
        }
        launch(*tcp_, threads);
        port_ = tcp_->port();
    }

    void start_unix(const std::string& path) {
        unix_.emplace();
        unix_->server.path = path;
        launch(*unix_, 2);
    }

    void start_tls(const vantor_test::Certificates& certificates) {
        tls_.emplace(certificates.server_certificate, certificates.server_key);
        launch(*tls_, 2);
        port_ = tls_->port();
    }

    /// Stops the server as a user does; true when `start` has returned within `timeout`.
    bool stop_server(std::chrono::milliseconds timeout) {
        return stop(tcp_, timeout) && stop(unix_, timeout) && stop(tls_, timeout);
    }

    /// The WebSocket connections open on the server started.
    std::size_t open_websockets() const {
        return tcp_   ? tcp_->server.websockets.connections().size()
               : tls_ ? tls_->server.websockets.connections().size()
                      : unix_->server.websockets.connections().size();
    }

    std::string url(const std::string& path) const {
        return "ws://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::string python(const std::string& scenario, const std::string& target,
                       const std::string& argument = "") const {
        return run_command("timeout 60 /usr/bin/python3 " WS_CLIENT_DIRECTORY "/ws_client.py " +
                           scenario + " '" + target + "' " + argument + " 2>&1")
            .output;
    }

    /// Lets the connection "/hold" keeps go, so that its end can free it.
    void forget_held() {
        std::lock_guard<std::mutex> lock(held_mutex_);
        held_.reset();
    }

    std::shared_ptr<Vantor::WebSocketConnection> held() {
        std::lock_guard<std::mutex> lock(held_mutex_);
        return held_;
    }

    /// Beast's client, connected to `path` and through its handshake.
    std::unique_ptr<websocket::stream<Tcp::socket>> beast_client(asio::io_context& context,
                                                                 const std::string& path) {
        auto client = std::make_unique<websocket::stream<Tcp::socket>>(context);
        client->next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
        client->handshake("127.0.0.1", path);
        return client;
    }

    /// Starts, opens a WebSocket whose peer never answers the close, and stops, which must take
    /// `at_least` and report the end before `start` returns; what the peer received.
    std::string stop_beside_a_silent_peer(std::chrono::milliseconds at_least) {
        start();
        vantor_test::RawClient client(port_);
        client.send(
            "GET /hold HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_TRUE(log.wait_for("open"));
        forget_held();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(stop_server(10s));
        EXPECT_GE(std::chrono::steady_clock::now() - began, at_least);
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "close 1006"), lines.end());
        return client.read_until_closed();
    }

    Vantor::WebSocketEndpoints endpoints;
    Vantor::WebSocketConfig config;
    EventLog log;
    unsigned short port_ = 0;
    /// The server's own grace for a stop, in seconds.
    std::int64_t stop_timeout = 5;
    /// Sets up the TCP server further before `start` starts it.
    std::function<void(Vantor::Server&)> prepare_tcp;

  private:
    template <class Served>
    void launch(Served& served, int threads) {
        for (const auto& [pattern, endpoint] : endpoints) {
            served.server.websockets[pattern] = endpoint;
        }
        served.server.config.websocket = config;
        served.server.config.worker_threads = threads;
        served.server.config.stop_timeout = stop_timeout;
        served.start();
    }

    template <class Served>
    static bool stop(std::optional<Served>& served, std::chrono::milliseconds timeout) {
        if (!served) {
            return true;
        }
        served->server.stop();
        return served->start_returned(timeout);
    }

    std::optional<vantor_test::TestServer> tcp_;
    std::optional<vantor_test::BasicTestServer<Vantor::UnixServer>> unix_;
    std::optional<vantor_test::BasicTestServer<Vantor::HttpsServer>> tls_;
    std::mutex held_mutex_;
    std::shared_ptr<Vantor::WebSocketConnection> held_;
};

TEST_F(WebSocketTest, EchoesTextBinaryAndFragmentedMessages) {
    start();
    EXPECT_EQ(python("echo", url("/echo")),
              "text hello\nbinary 0001ff\ntext fragmented\nbinary 0102\n");
    EXPECT_TRUE(log.wait_for("close 1000"));
}

TEST_F(WebSocketTest, ServesOverUnixSockets) {
    vantor_test::ScratchDirectory directory;
    const auto path = directory.file("ws.sock");
    start_unix(path);
    EXPECT_EQ(python("echo", "unix:" + path + ":/echo"),
              "text hello\nbinary 0001ff\ntext fragmented\nbinary 0102\n");
}

TEST_F(WebSocketTest, ServesOverTlsWithAVerifiedCertificate) {
    vantor_test::Certificates certificates;
    start_tls(certificates);
    const auto result = run_command("WS_CA_FILE=" + certificates.ca +
                                    " timeout 60 /usr/bin/python3 " WS_CLIENT_DIRECTORY
                                    "/ws_client.py echo wss://localhost:" +
                                    std::to_string(port_) + "/echo 2>&1");
    EXPECT_EQ(result.output, "text hello\nbinary 0001ff\ntext fragmented\nbinary 0102\n");
    EXPECT_TRUE(log.wait_for("close 1000"));
}

TEST_F(WebSocketTest, ServesConnectionsTheServersUpgradeHookHandsOver) {
    auto registry = std::make_shared<Vantor::WebSocketRegistry>();
    vantor_test::TestServer server;
    server.server.config.worker_threads = 3;
    server.server.upgrade_hook = [this, registry](auto socket, auto request) {
        const auto* endpoint = Vantor::find_websocket_endpoint(endpoints, *request);
        if (endpoint && Vantor::is_websocket_request(*request)) {
            Vantor::serve_websocket(socket, request, *endpoint, config, registry);
        }
    };
    server.start();
    port_ = server.port();
    EXPECT_EQ(python("echo", url("/echo")),
              "text hello\nbinary 0001ff\ntext fragmented\nbinary 0102\n");
    EXPECT_EQ(python("first", url("/rooms/lobby")), "text room lobby\n");
    Vantor::close_websockets_for_stop(*registry, 2s);
    auto gone = std::make_shared<std::promise<void>>();
    registry->notify_when_empty([gone] { gone->set_value(); });
    EXPECT_EQ(gone->get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(WebSocketTest, WebSocketRoutesComeBeforeTheUpgradeHookAndTheResources) {
    prepare_tcp = [this](Vantor::Server& server) {
        server.upgrade_hook = [this](auto socket, auto request) {
            log.add("hook " + request->path);
            asio::write(*socket, asio::buffer(std::string("HTTP/1.1 400 Hook\r\n\r\n")));
        };
        server.resources["^/echo$"]["GET"] = [this](auto response, auto) {
            log.add("resource");
            Vantor::write_reply(*response, 200, "plain");
        };
    };
    start();
    EXPECT_EQ(python("echo", url("/echo")),
              "text hello\nbinary 0001ff\ntext fragmented\nbinary 0102\n");

    const std::string upgrade_head =
        " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // Masked with a key of zeros, and empty: the WebSocket ends as soon as it opens.
    const std::string close_frame("\x88\x80\0\0\0\0", 6);
    const struct {
        const char* name;
        std::string request;
        const char* reply_start;
    } cases[] = {
        // Another protocol on a WebSocket route's path is the hook's.
        {"other protocol", "GET /echo" + upgrade_head + "Upgrade: h2c\r\n\r\n",
         "HTTP/1.1 400 Hook"},
        // A WebSocket on a path no WebSocket route serves is the hook's too.
        {"no route", "GET /elsewhere" + upgrade_head + "Upgrade: websocket\r\n\r\n",
         "HTTP/1.1 400 Hook"},
        {"no upgrade", "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 "},
        // The reply to the request before it goes first, then the 101.
        {"pipelined",
         "GET /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /echo" + upgrade_head +
             "Upgrade: websocket\r\n\r\n" + close_frame,
         "HTTP/1.1 200 "},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        vantor_test::RawClient client(port_);
        client.send(each.request);
        const auto received = client.read_until_closed(std::chrono::milliseconds(2000));
        EXPECT_EQ(received.rfind(each.reply_start, 0), 0u) << received;
        if (std::string(each.name) == "pipelined") {
            EXPECT_NE(received.find("plainHTTP/1.1 101 Switching Protocols\r\n"), std::string::npos)
                << received;
        }
    }
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "hook /echo"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "hook /elsewhere"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "resource"), 2);
}

TEST_F(WebSocketTest, NodeClientNegotiatesCompression) {
    start();
    const auto result = run_command(
        "NODE_PATH=/usr/share/nodejs timeout 60 node " WS_CLIENT_DIRECTORY "/ws_client.js " +
        url("/echo") + " 2>&1");
    EXPECT_EQ(result.output,
              "extensions permessage-deflate\n"
              "text node\nbinary 010203\nclosed 1000\n");
}

TEST_F(WebSocketTest, MessagesUpToTheLimitPassAndOneByteMoreCloses1009) {
    start();
    const std::string limit = std::to_string(config.max_message_size);
    const std::string beyond = std::to_string(config.max_message_size + 1);
    EXPECT_EQ(python("size", url("/echo"), limit), "echoed " + limit + " True\n");
    EXPECT_EQ(python("size", url("/echo"), beyond), "closed 1009\n");
    EXPECT_TRUE(log.wait_for("close 1009"));
}

TEST_F(WebSocketTest, CompressionIsNegotiatedWhenOfferedAndInflatedSizeIsCapped) {
    start();
    EXPECT_EQ(python("compress", url("/echo"), "offer"),
              "extensions permessage-deflate; server_max_window_bits=12\necho"
              "ed True\n");
    EXPECT_EQ(python("compress", url("/echo"), "none"), "extensions none\nechoed True\n");
    // Two megabytes of zeros deflate to a few kilobytes; the inflated size is what is refused.
    EXPECT_EQ(python("bomb", url("/echo"), std::to_string(2 * 1024 * 1024)), "closed 1009\n");
}

TEST_F(WebSocketTest, CompressionTurnedOffIsRefused) {
    config.compression = false;
    start();
    EXPECT_EQ(python("compress", url("/echo"), "offer"), "extensions none\nechoed True\n");
}

TEST_F(WebSocketTest, ChoosesTheEndpointsPreferredSubprotocol) {
    start();
    const struct {
        const char* offered;
        const char* chosen;
    } cases[] = {
        {"chat.v1,chat.v2", "chat.v2"},
        {"chat.v1", "chat.v1"},
        {"other", "none"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.offered);
        EXPECT_EQ(python("subprotocol", url("/proto"), each.offered),
                  std::string("subprotocol ") + each.chosen + "\n");
    }
}

TEST_F(WebSocketTest, HandshakeRefusedWithTheStatusChosen) {
    // Far beyond the wait below: a refused connection must be gone at once, not at the deadline.
    config.handshake_timeout = 120s;
    start();
    EXPECT_EQ(python("status", url("/refuse")), "status 403\n");

    vantor_test::RawClient client(port_);
    client.send(
        "GET /refuse HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(client.read_until_closed(),
              "HTTP/1.1 403 Forbidden\r\nX-Reason: closed room\r\nContent-Length: 12\r\n"
              "Connection: close\r\n\r\nmembers only");
    // Gone at once: nothing is left for the stop to wait for.
    EXPECT_TRUE(stop_server(10s));
}

/// The head of the reply to the handshake `path` on a raw connection, up to its blank line.
std::string handshake_reply_head(vantor_test::RawClient& client, const std::string& path) {
    client.send("GET " + path +
                " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const auto piece = client.read_exactly(1);
        if (piece.empty()) {
            break;
        }
        head += piece;
    }
    return head;
}

TEST_F(WebSocketTest, TheSwitchNamesNoServerButTheOneTheHandshakeSets) {
    endpoints["/named"].on_handshake = [](const auto&, Vantor::WebSocketHandshake& answer) {
        answer.headers.emplace("Server", "chat-room/2");
        answer.headers.emplace("Set-Cookie", "seat=7");
        // The handshake's own fields stay as the handshake sets them.
        answer.headers.emplace("Connection", "keep-alive");
        answer.headers.emplace("Sec-WebSocket-Accept", "forged");
    };
    prepare_tcp = [](Vantor::Server& server) {
        server.resources["^/plain$"]["GET"] = [](auto response, auto) {
            Vantor::write_reply(*response, 200, "plain");
        };
    };
    start();
    vantor_test::RawClient plain_client(port_);
    const auto plain = handshake_reply_head(plain_client, "/rooms/lobby");
    EXPECT_EQ(plain.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << plain;
    EXPECT_NE(plain.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos)
        << plain;
    EXPECT_EQ(plain.find("Server:"), std::string::npos) << plain;
    // What follows the edited head is intact: the frame on_open sends.
    EXPECT_EQ(plain_client.read_exactly(12), "\x81\x0aroom lobby");
    // As the framework's other replies: none names a server.
    vantor_test::RawClient request(port_);
    request.send("GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto reply = request.read_until_closed();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    EXPECT_EQ(reply.find("Server:"), std::string::npos) << reply;

    vantor_test::RawClient named_client(port_);
    const auto named = handshake_reply_head(named_client, "/named");
    EXPECT_EQ(named.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << named;
    EXPECT_NE(named.find("\r\nServer: chat-room/2\r\n"), std::string::npos) << named;
    EXPECT_NE(named.find("\r\nSet-Cookie: seat=7\r\n"), std::string::npos) << named;
    EXPECT_EQ(named.find("keep-alive"), std::string::npos) << named;
    EXPECT_EQ(named.find("forged"), std::string::npos) << named;
}

TEST_F(WebSocketTest, InvalidHandshakeIsAnswered400) {
    start();
    vantor_test::RawClient client(port_);
    client.send(
        "GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(client.read_until_closed().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_TRUE(
        log.wait_for("error " + boost::system::error_code(websocket::error::no_sec_key).message()));
}

TEST_F(WebSocketTest, RouteCapturesReachTheEndpoint) {
    start();
    EXPECT_EQ(python("first", url("/rooms/lobby")), "text room lobby\n");
}

TEST_F(WebSocketTest, EachCaseOfTheProtocolTableGetsTheReactionItMust) {
    start();
    // One line per case, "NAME ok" when the server reacted as it must, then their number.
    const auto output = python("protocol", url("/echo"));
    std::size_t sound = 0;
    for (auto at = output.find(" ok\n"); at != std::string::npos;
         at = output.find(" ok\n", at + 1)) {
        ++sound;
    }
    EXPECT_GE(sound, 50u);
    EXPECT_EQ(output.find("answered"), std::string::npos) << output;
    const std::string total = "cases " + std::to_string(sound) + "\n";
    EXPECT_EQ(output.compare(output.size() - std::min(output.size(), total.size()),
                             std::string::npos, total),
              0)
        << output;
}

TEST_F(WebSocketTest, BytesSentWithTheHandshakeAreKept) {
    start();
    EXPECT_EQ(python("leftover", url("/echo")), "text early\n");
}

TEST_F(WebSocketTest, PeerThatNeverAnswersPingsIsClosed) {
    config.idle_timeout = 2s;
    start();
    EXPECT_EQ(python("nopong", url("/echo")), "pinged closed\n");
    EXPECT_TRUE(log.wait_for("close 1006"));
}

TEST_F(WebSocketTest, ClientsThatStallTheUpgradeAreClosedAtTheirDeadlines) {
    // Far more than the client's buffers and the server's socket take: the writes stall.
    endpoints["/flood"].on_open = [](const auto& connection, const auto&) {
        for (int index = 0; index < 8; ++index) {
            connection->send(std::string(1024 * 1024, 'f'), Vantor::WebSocketMessage::binary);
        }
    };
    endpoints["/flood"].on_close = [this](const auto&, std::uint16_t code, const std::string&) {
        log.add("flood closed " + std::to_string(code));
    };
    prepare_tcp = [](Vantor::Server& server) { server.config.request_timeout = 1; };
    config.handshake_timeout = 1s;
    config.idle_timeout = 2s;
    start();
    const auto began = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - began; };

    // An upgrade head never finished: the head's deadline ends it, with no switch.
    vantor_test::RawClient unfinished(port_);
    unfinished.send(
        "GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n");
    const auto answer = unfinished.read_until_closed(10s);
    EXPECT_TRUE(unfinished.closed());
    EXPECT_EQ(answer.find("101"), std::string::npos) << answer;
    EXPECT_LT(elapsed(), 4s);

    // A switch whose client never reads again, with a small window: what the server writes
    // stalls, and the connection ends at the idle deadline rather than waiting for ever.
    vantor_test::RawClient silent(port_);
    const int small = 4096;
    ::setsockopt(silent.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    silent.send(
        "GET /flood HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const auto stalled_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(log.wait_for("flood closed 1006", 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - stalled_at, 6s);
    // Unlisted just after on_close.
    for (int wait = 0; wait < 200 && open_websockets() > 0; ++wait) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(open_websockets(), 0u);
}

TEST_F(WebSocketTest, PeerThatAnswersPingsOutlivesTheIdleTimeout) {
    config.idle_timeout = 1s;
    start();
    EXPECT_EQ(python("keepalive", url("/echo"), "3"), "text alive\n");
}

TEST_F(WebSocketTest, SendsFromOtherThreadsArriveInOrder) {
    // The connection's own handler sends too ("h"), straight to the queue, while what the
    // threads hand over waits for the executor.
    endpoints["/numbered"].on_open = endpoints["/hold"].on_open;
    endpoints["/numbered"].on_message =
        [replies = 0](const auto& connection, Vantor::WebSocketMessage, std::string) mutable {
            EXPECT_TRUE(connection->send("h" + std::to_string(replies++)));
        };
    start();
    asio::io_context client_context;
    auto client = beast_client(client_context, "/numbered");
    ASSERT_TRUE(log.wait_for("open"));
    constexpr int per_thread = 2000;
    std::vector<std::thread> senders;
    for (const char* prefix : {"a", "b", "c"}) {
        senders.emplace_back([connection = held(), prefix] {
            for (int number = 0; number < per_thread; ++number) {
                EXPECT_TRUE(connection->send(prefix + std::to_string(number)));
            }
        });
    }
    for (int number = 0; number < per_thread; ++number) {
        client->write(asio::buffer("?", 1));
    }
    std::map<char, int> next;
    boost::beast::flat_buffer buffer;
    for (int received = 0; received < 4 * per_thread; ++received) {
        client->read(buffer);
        const auto message = boost::beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        ASSERT_EQ(message.substr(1), std::to_string(next[message[0]]++));
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(next['a'] + next['b'] + next['c'] + next['h'], 4 * per_thread);
}

TEST_F(WebSocketTest, SendBeyondTheQueueBoundIsRefusedAndWhatWasQueuedArrives) {
    config.max_queued_bytes = 1024 * 1024;
    start();
    asio::io_context client_context;
    auto client = beast_client(client_context, "/hold");
    ASSERT_TRUE(log.wait_for("open"));
    const auto connection = held();

    // The client reads nothing yet: the socket buffers fill, then the queue.
    const std::string piece(64 * 1024, 'q');
    int queued = 0;
    bool refused = false;
    for (int attempt = 0; attempt < 100000 && !refused; ++attempt) {
        if (connection->send(std::to_string(queued) + piece)) {
            ++queued;
        } else {
            refused = true;
        }
        EXPECT_LE(connection->buffered_amount(), config.max_queued_bytes);
    }
    ASSERT_TRUE(refused);
    connection->close(1000, "done");
    EXPECT_FALSE(connection->send("after close"));

    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    int received = 0;
    while (!client->read(buffer, error) || !error) {
        if (error) {
            break;
        }
        const auto message = boost::beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        ASSERT_EQ(message, std::to_string(received) + piece);
        ++received;
    }
    EXPECT_EQ(error, websocket::error::closed);
    EXPECT_EQ(client->reason().code, 1000);
    EXPECT_EQ(received, queued);
}

/// Sends the messages of `sizes` back to back without reading, then reads their echoes: each
/// must come back whole, of its kind, in order. Small ones are gathered into shared sends, those
/// larger than the gathering wait for it to drain.
template <class Stream>
void expect_pipelined_echoes(Stream& client) {
    const std::size_t sizes[] = {0, 1, 125, 126, 4000, 65535, 65536, 70000, 3, 100000};
    const int count = kSanitized ? 60 : 200;
    const auto message = [&](int index) {
        std::string payload(sizes[index % std::size(sizes)], 'a' + index % 26);
        const auto tag = std::to_string(index);
        return payload.size() >= tag.size() ? payload.replace(0, tag.size(), tag) : payload;
    };
    for (int index = 0; index < count; ++index) {
        client.text(index % 3 == 0);
        client.write(asio::buffer(message(index)));
    }
    boost::beast::flat_buffer buffer;
    for (int index = 0; index < count; ++index) {
        client.read(buffer);
        ASSERT_EQ(boost::beast::buffers_to_string(buffer.data()), message(index)) << index;
        ASSERT_EQ(client.got_text(), index % 3 == 0) << index;
        buffer.consume(buffer.size());
    }
    client.close(websocket::close_code::normal);
}

TEST_F(WebSocketTest, MessagesPipelinedInBulkComeBackWholeAndInOrder) {
    start();
    asio::io_context context;
    auto client = beast_client(context, "/echo");
    expect_pipelined_echoes(*client);
}

TEST_F(WebSocketTest, MessagesPipelinedInBulkComeBackWholeAndInOrderOverTls) {
    vantor_test::Certificates certificates;
    start_tls(certificates);
    asio::io_context context;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(certificates.ca);
    websocket::stream<asio::ssl::stream<Tcp::socket>> client(context, tls);
    client.next_layer().set_verify_mode(asio::ssl::verify_peer);
    client.next_layer().next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
    ASSERT_TRUE(SSL_set_tlsext_host_name(client.next_layer().native_handle(), "localhost"));
    client.next_layer().handshake(asio::ssl::stream_base::client);
    client.handshake("localhost", "/echo");
    expect_pipelined_echoes(client);
}

/// Bytes the process's heap has handed out and not had back, from the sanitizer's allocator
/// where it stands in for the C library's.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

TEST_F(WebSocketTest, AFloodOfEmptyMessagesMeetsTheQueueBoundAndTheStopIsPrompt) {
    config.max_queued_bytes = 64 * 1024;
    stop_timeout = 1;
    start();
    asio::io_context client_context;
    // It reads nothing: what the socket buffers do not take stays queued.
    auto client = beast_client(client_context, "/hold");
    ASSERT_TRUE(log.wait_for("open"));
    const auto connection = held();
    forget_held();

    // A broadcast loop on a thread of the application's that ignores back-pressure.
    const auto heap = heap_in_use();
    std::size_t peak = heap;
    constexpr int sends = 1000000;
    int queued = 0;
    for (int count = 0; count < sends; ++count) {
        queued += connection->send({}) ? 1 : 0;
        if (count % 4096 == 0) {
            peak = std::max(peak, heap_in_use());
        }
    }
    EXPECT_LT(queued, sends);
    if (heap != 0) {
        // The bound and the socket's buffers are far less; a handler posted per message is not.
        EXPECT_LT(peak, heap + 4 * 1024 * 1024) << "heap grew from " << heap;
    }
    // The peer answers no close: the stop ends it at its timeout, behind nothing queued.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_server(std::chrono::seconds(stop_timeout) + 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(stop_timeout) + 1s);
    EXPECT_EQ(connection->buffered_amount(), 0u);
    EXPECT_FALSE(connection->send({}));
}

TEST_F(WebSocketTest, AnOpenWebSocketCountsTowardsTheConnectionLimit) {
    prepare_tcp = [](Vantor::Server& server) { server.config.max_connections = 1; };
    start();
    asio::io_context client_context;
    auto first = beast_client(client_context, "/hold");
    ASSERT_TRUE(log.wait_for("open"));

    // The second waits in the listen queue while the first is open; its close frame goes with
    // its request, so that it ends once it is served.
    vantor_test::RawClient second(port_);
    second.send(std::string("GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n") +
                std::string("\x88\x80\0\0\0\0", 6));
    EXPECT_EQ(second.read_until_closed(300ms), "");
    forget_held();
    first->close(websocket::close_code::normal);
    EXPECT_EQ(second.read_until_closed().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
}

TEST_F(WebSocketTest, StopSendsGoingAwayAndEndsOnceTheCloseHandshakesAreDone) {
    // Far beyond the wait below: the stop ends when the clients have answered.
    stop_timeout = 120;
    start();
    std::vector<std::future<std::string>> clients;
    for (int index = 0; index < 3; ++index) {
        clients.push_back(
            std::async(std::launch::async, [this] { return python("stop", url("/echo")); }));
    }
    while (open_websockets() < clients.size()) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stop_server(20s));
    for (auto& client : clients) {
        EXPECT_EQ(client.get(), "closed 1001\n");
    }
    // Each end is reported before the run ends, with the answer to the close, and no error.
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "close 1001"), 3);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.rfind("error", 0) == 0; }),
              0);
}

TEST_F(WebSocketTest, StopEndsAPeerThatNeverAnswersTheCloseAtTheStopTimeout) {
    stop_timeout = 1;
    // A moment short of the stop timeout, so that the end is reported before the run ends.
    const auto received = stop_beside_a_silent_peer(700ms);
    // The 101, then the close frame: 1001 (03 e9), unmasked from the server.
    EXPECT_NE(received.find(std::string("\x88\x02\x03\xe9", 4)), std::string::npos);
}

TEST_F(WebSocketTest, AStopWithoutTimeoutWaitsForTheCloseHandshake) {
    // No limit to the stop: the close handshake's own deadline ends the peer, and the run must
    // not end before it, though the listener is closed and the stop has no timer of its own.
    stop_timeout = 0;
    config.handshake_timeout = 1s;
    stop_beside_a_silent_peer(900ms);
}

/// The descriptors of the sockets this process holds open.
std::vector<int> socket_descriptors() {
    std::vector<int> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) {
            sockets.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return sockets;
}

std::size_t open_sockets() {
    return socket_descriptors().size();
}

TEST_F(WebSocketTest, AStopUnderLoadClosesEveryClientWith1001) {
    // Members get the server's own messages from threads of the test, besides their echoes.
    std::mutex members_mutex;
    std::vector<std::shared_ptr<Vantor::WebSocketConnection>> members;
    endpoints["/soak"].on_open = [&](const auto& connection, const auto&) {
        std::lock_guard<std::mutex> lock(members_mutex);
        members.push_back(connection);
    };
    endpoints["/soak"].on_message = [](const auto& connection, Vantor::WebSocketMessage kind,
                                       std::string payload) {
        connection->send(std::move(payload), kind);
    };
    // The ticks below outrun what the clients read, as a broadcast that ignores back-pressure
    // does: each queue fills to its bound, so that the whole server's memory has one too.
    config.max_queued_bytes = 256 * 1024;
    // Each close frame goes out at once but behind what the kernel holds already, a few KiB of
    // six-byte frames per connection once the clients fall behind: some 100,000 frames in all,
    // which clients slowed by a sanitizer read at about 12,000 a second.
    stop_timeout = kSanitized ? 30 : 5;
    // Sockets alone: the I/O contexts of the server's threads open descriptors of their own
    // as they are first used. The stop closes the listener too.
    const auto sockets = open_sockets();
    start(4);
    // Both ends' kernel buffers fixed small, the server's through its listener, which the
    // connections it accepts take after: grown to megabytes on loopback they would hold
    // seconds of ticks and echoes ahead of each close frame.
    const auto fix_buffers = [](int socket) {
        const int size = 2 * 1024;  // the kernel doubles it, and takes no less than about 4 KiB
        ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    };
    for (const int listener : socket_descriptors()) {
        fix_buffers(listener);
    }

    struct Client {
        explicit Client(asio::io_context& context) : stream(asio::make_strand(context)) {}
        websocket::stream<Tcp::socket> stream;
        boost::beast::flat_buffer buffer;
        const std::string message = "soak";
        std::uint16_t closed_with = 0;
    };
    asio::io_context client_context;
    std::vector<std::unique_ptr<Client>> clients;
    for (int index = 0; index < 200; ++index) {
        clients.push_back(std::make_unique<Client>(client_context));
        auto& socket = clients.back()->stream.next_layer();
        socket.open(Tcp::v4());
        fix_buffers(socket.native_handle());
        socket.connect({asio::ip::make_address("127.0.0.1"), port_});
        clients.back()->stream.handshake("127.0.0.1", "/soak");
    }
    // Each client writes as fast as its writes complete, and reads until the server closes.
    std::function<void(Client&)> write = [&](Client& client) {
        client.stream.async_write(asio::buffer(client.message),
                                  [&](const boost::system::error_code& error, std::size_t) {
                                      if (!error) {
                                          write(client);
                                      }
                                  });
    };
    std::atomic<std::size_t> ended{0};
    std::function<void(Client&)> read = [&](Client& client) {
        client.stream.async_read(
            client.buffer, [&](const boost::system::error_code& error, std::size_t) {
                if (error) {
                    client.closed_with =
                        error == websocket::error::closed ? client.stream.reason().code : 0;
                    ++ended;
                    return;
                }
                client.buffer.consume(client.buffer.size());
                read(client);
            });
    };
    for (auto& client : clients) {
        asio::dispatch(client->stream.get_executor(), [&, &client = *client] {
            write(client);
            read(client);
        });
    }
    std::vector<std::thread> threads;
    for (int index = 0; index < 2; ++index) {
        threads.emplace_back([&] { client_context.run(); });
    }
    std::atomic<bool> sending{true};
    for (int index = 0; index < 2; ++index) {
        threads.emplace_back([&] {
            while (sending) {
                std::vector<std::shared_ptr<Vantor::WebSocketConnection>> now;
                {
                    std::lock_guard<std::mutex> lock(members_mutex);
                    now = members;
                }
                for (const auto& member : now) {
                    member->send("tick");
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // VANTOR_WS_SOAK_SECONDS=120 makes it the long soak, for a sanitized build run by hand.
    const char* soak = std::getenv("VANTOR_WS_SOAK_SECONDS");
    const auto until =
        std::chrono::steady_clock::now() +
        (soak ? std::chrono::seconds(std::atoi(soak)) : std::chrono::seconds(kSanitized ? 2 : 1));
    const auto heap = heap_in_use();
    std::size_t peak = heap;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        peak = std::max(peak, heap_in_use());
    }
    RecordProperty("heap_growth_kib", std::to_string((peak - heap) / 1024));
    // Twice the bound of every queue, for the allocator's rounding and the clients' buffers.
    EXPECT_LT(peak - heap, 2 * clients.size() * config.max_queued_bytes);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_server(std::chrono::seconds(stop_timeout) + 5s));
    const auto stopped = std::chrono::steady_clock::now() - stopping;
    RecordProperty("stop_ms", std::to_string(stopped / 1ms));
    // The clients answer the close once they reach it; nothing queued holds it back.
    EXPECT_LT(stopped, std::chrono::seconds(stop_timeout) - 1s);
    sending = false;
    // A connection the server left open would keep the clients' threads forever.
    for (int wait = 0; wait < 1000 && ended < clients.size(); ++wait) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ended.load(), clients.size());
    client_context.stop();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::count_if(clients.begin(), clients.end(),
                            [](const auto& client) { return client->closed_with == 1001; }),
              200);
    clients.clear();
    members.clear();
    EXPECT_EQ(open_sockets(), sockets);
}

TEST_F(WebSocketTest, ConnectionsComeAndGoWithoutLeaving) {
    // Without the event log, which would grow with every connection.
    endpoints["/quiet"] = {};
    start(4);
    constexpr int clients = 4;
    const auto cycles = [&](int each) {
        std::vector<std::thread> threads;
        std::atomic<int> completed{0};
        for (int index = 0; index < clients; ++index) {
            threads.emplace_back([&] {
                asio::io_context context;
                for (int cycle = 0; cycle < each; ++cycle) {
                    auto client = beast_client(context, "/quiet");
                    boost::system::error_code error;
                    // The whole closing handshake, up to the server's end of the connection.
                    client->close(websocket::close_code::normal, error);
                    if (!error) {
                        ++completed;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(completed.load(), clients * each);
        // The server ends its side once the close handshake is done, a moment after the client.
        for (int wait = 0; wait < 1000 && open_websockets() > 0; ++wait) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(open_websockets(), 0u);
    };
    // The first connections fill the caches every thread keeps (buffers, timers' queues).
    cycles(100);
    const auto descriptors = vantor_test::open_descriptors(::getpid());
    const auto heap = heap_in_use();
    cycles(kSanitized ? 500 : 2500);
    EXPECT_EQ(vantor_test::settle_descriptors(::getpid(), descriptors, 10s), descriptors);
    if (heap != 0) {
        // One connection holds tens of KiB: a leak of one in ten thousand would show.
        EXPECT_LT(heap_in_use(), heap + 256 * 1024) << "heap grew from " << heap;
    }
    // Nothing is left for the stop to wait for.
    EXPECT_TRUE(stop_server(2s));
}

}  // namespace
