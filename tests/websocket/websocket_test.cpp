// WebSocket sessions driven through real loopback sockets by real clients: Python's
// `websockets`, raw frames beside wsproto, Node's `ws`, and Beast's own client. A small acceptor
// here reads the upgrade request's head with the framework's parser and hands the socket over,
// as the server's read path does.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <vantor/server.hpp>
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
        boost::system::error_code ignored;
        tcp_acceptor_.close(ignored);
        local_acceptor_.close(ignored);
        forget_held();
        EXPECT_TRUE(stop_all(2s));
        work_.reset();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    /// Listens on a loopback port; `threads` run the sessions.
    void start(int threads = 3) {
        tcp_acceptor_.open(Tcp::v4());
        tcp_acceptor_.set_option(Tcp::acceptor::reuse_address(true));
        tcp_acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        tcp_acceptor_.listen();
        port_ = tcp_acceptor_.local_endpoint().port();
        accept_tcp();
        run(threads);
    }

    void start_unix(const std::string& path) {
        local_acceptor_.open();
        local_acceptor_.bind(Local::endpoint(path));
        local_acceptor_.listen();
        accept_local();
        run(2);
    }

    void start_tls(const vantor_test::Certificates& certificates) {
        tls_.emplace(asio::ssl::context::tls_server);
        tls_->use_certificate_chain_file(certificates.server_certificate);
        tls_->use_private_key_file(certificates.server_key, asio::ssl::context::pem);
        tcp_acceptor_.open(Tcp::v4());
        tcp_acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        tcp_acceptor_.listen();
        port_ = tcp_acceptor_.local_endpoint().port();
        accept_tls();
        run(2);
    }

    /// Closes every session as a stopping server does; true once the last is gone.
    bool stop_all(std::chrono::steady_clock::duration timeout) {
        Vantor::close_websockets_for_stop(*registry, timeout);
        auto gone = std::make_shared<std::promise<void>>();
        registry->notify_when_empty([gone] { gone->set_value(); });
        return gone->get_future().wait_for(timeout + 10s) == std::future_status::ready;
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

    Vantor::WebSocketEndpoints endpoints;
    Vantor::WebSocketConfig config;
    std::shared_ptr<Vantor::WebSocketRegistry> registry =
        std::make_shared<Vantor::WebSocketRegistry>();
    EventLog log;
    unsigned short port_ = 0;

  private:
    void run(int threads) {
        for (int index = 0; index < threads; ++index) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }

    void accept_tcp() {
        // Each connection on a strand, as the server makes them when several threads run.
        auto socket = std::make_shared<Tcp::socket>(asio::make_strand(io_));
        tcp_acceptor_.async_accept(*socket, [this, socket](const boost::system::error_code& error) {
            if (!error) {
                read_upgrade(socket, *socket);
                accept_tcp();
            }
        });
    }

    void accept_local() {
        auto socket = std::make_shared<Local::socket>(asio::make_strand(io_));
        local_acceptor_.async_accept(*socket,
                                     [this, socket](const boost::system::error_code& error) {
                                         if (!error) {
                                             read_upgrade(socket, *socket);
                                             accept_local();
                                         }
                                     });
    }

    void accept_tls() {
        auto socket = std::make_shared<TlsSocket>(asio::make_strand(io_), *tls_);
        tcp_acceptor_.async_accept(
            socket->lowest_layer(), [this, socket](const boost::system::error_code& error) {
                if (error) {
                    return;
                }
                socket->async_handshake(asio::ssl::stream_base::server,
                                        [this, socket](const boost::system::error_code& failed) {
                                            if (!failed) {
                                                read_upgrade(socket, socket->lowest_layer());
                                            }
                                        });
                accept_tls();
            });
    }

    template <class Socket, class Peer>
    void read_upgrade(const std::shared_ptr<Socket>& socket, Peer& peer) {
        auto request = std::make_shared<Vantor::Request>(peer);
        asio::async_read_until(
            *socket, static_cast<asio::streambuf&>(request->input_buffer), "\r\n\r\n",
            [this, socket, request](const boost::system::error_code& error, std::size_t) {
                if (error || !Vantor::Server::parse_head(request) ||
                    !Vantor::is_websocket_request(*request)) {
                    return;
                }
                const auto* endpoint = Vantor::find_websocket_endpoint(endpoints, *request);
                if (endpoint) {
                    Vantor::serve_websocket(socket, request, *endpoint, config, registry);
                }
            });
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    Tcp::acceptor tcp_acceptor_{io_};
    Local::acceptor local_acceptor_{io_};
    std::optional<asio::ssl::context> tls_;
    std::vector<std::thread> threads_;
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
    vantor_test::TestServer server;
    server.server.config.worker_threads = 3;
    server.server.upgrade_hook = [this](auto socket, auto request) {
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
    EXPECT_TRUE(stop_all(2s));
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
    auto gone = std::make_shared<std::promise<void>>();
    registry->notify_when_empty([gone] { gone->set_value(); });
    EXPECT_EQ(gone->get_future().wait_for(60s), std::future_status::ready);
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

TEST_F(WebSocketTest, FramesThatBreakTheProtocolAreAnsweredWithTheirCloseCode) {
    start();
    const auto output = python("protocol", url("/echo"));
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 21) << output;
    EXPECT_EQ(output.find("expected"), std::string::npos) << output;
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

TEST_F(WebSocketTest, PeerThatAnswersPingsOutlivesTheIdleTimeout) {
    config.idle_timeout = 1s;
    start();
    EXPECT_EQ(python("keepalive", url("/echo"), "3"), "text alive\n");
}

TEST_F(WebSocketTest, SendsFromOtherThreadsArriveInOrder) {
    start();
    asio::io_context client_context;
    auto client = beast_client(client_context, "/hold");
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
    std::map<char, int> next;
    boost::beast::flat_buffer buffer;
    for (int received = 0; received < 3 * per_thread; ++received) {
        client->read(buffer);
        const auto message = boost::beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        ASSERT_EQ(message.substr(1), std::to_string(next[message[0]]++));
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(next['a'] + next['b'] + next['c'], 3 * per_thread);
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

TEST_F(WebSocketTest, StopSendsGoingAway) {
    start();
    auto client = std::async(std::launch::async, [this] { return python("stop", url("/hold")); });
    ASSERT_TRUE(log.wait_for("message ready"));
    forget_held();
    EXPECT_TRUE(stop_all(5s));
    EXPECT_EQ(client.get(), "closed 1001\n");
}

TEST_F(WebSocketTest, StopEndsAPeerThatNeverAnswersTheClose) {
    start();
    vantor_test::RawClient client(port_);
    client.send(
        "GET /hold HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(log.wait_for("open"));
    forget_held();
    EXPECT_TRUE(stop_all(500ms));
    const auto received = client.read_until_closed();
    // The 101, then the close frame: 1001 (03 e9), unmasked from the server.
    EXPECT_NE(received.find(std::string("\x88\x02\x03\xe9", 4)), std::string::npos);
}

TEST_F(WebSocketTest, ConnectionsComeAndGoWithoutLeaving) {
    start(4);
    const auto baseline = vantor_test::open_descriptors(::getpid());
    constexpr int clients = 4;
    constexpr int cycles_each = 2500;
    std::vector<std::thread> threads;
    std::atomic<int> completed{0};
    for (int index = 0; index < clients; ++index) {
        threads.emplace_back([&] {
            asio::io_context context;
            for (int cycle = 0; cycle < cycles_each; ++cycle) {
                auto client = beast_client(context, "/echo");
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
    EXPECT_EQ(completed.load(), clients * cycles_each);
    auto gone = std::make_shared<std::promise<void>>();
    registry->notify_when_empty([gone] { gone->set_value(); });
    EXPECT_EQ(gone->get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(vantor_test::settle_descriptors(::getpid(), baseline, 10s), baseline);
}

}  // namespace
