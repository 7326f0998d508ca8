// The plain Boost.Beast WebSocket echo server that bench/compare.py measures Vantor's beside:
// what an application writes on Beast alone, with the same limits and compression as Vantor's
// defaults (1 MiB messages; permessage-deflate accepted, a 2^12 window, memory level 4; each
// message written in one frame).
//   ws_echo_server PORT THREADS
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Echoes by turns: a read fills buffer_, a write sends from it, and only then does the next read
// start. The pending handler owns the session, so returning without starting another operation
// ends the connection.
class Session : public std::enable_shared_from_this<Session> {
  public:
    explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}

    void start() {
        // Applies Beast's suggested server limits on the handshake and on idle connections.
        stream_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        websocket::permessage_deflate deflate;
        deflate.server_enable = true;
        // Twelve bits make a window of 4096 bytes.
        deflate.server_max_window_bits = 12;
        deflate.memLevel = 4;
        // Compression is agreed in the handshake, so this must be set before async_accept.
        stream_.set_option(deflate);
        // A message above 1048576 bytes makes the read fail, which ends the session.
        stream_.read_message_max(1024 * 1024);
        // Each message in one frame, as Vantor and Node's ws write it.
        stream_.auto_fragment(false);
        stream_.async_accept(beast::bind_front_handler(&Session::on_accept, shared_from_this()));
    }

  private:
    void on_accept(error_code error) {
        if (!error) {
            read();
        }
    }

    void read() {
        stream_.async_read(buffer_,
                           beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(error_code error, std::size_t) {
        // A normal close by the peer comes here as an error as well.
        if (error) {
            return;
        }
        // Sets the type of the next write to that of the message just read, so text returns as
        // text and binary as binary.
        stream_.text(stream_.got_text());
        // Sends straight from the buffer without a copy, so buffer_ must not change until on_write
        // runs.
        stream_.async_write(buffer_.data(),
                            beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(error_code error, std::size_t) {
        if (error) {
            return;
        }
        // A read appends to what the buffer holds. Without this, "ab" followed by "c" would be
        // echoed as "ab" and then "abc".
        buffer_.consume(buffer_.size());
        read();
    }

    websocket::stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
};

// Accepts one connection at a time, each accept being started by the handler of the one before.
class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(asio::io_context& context, const tcp::endpoint& endpoint)
        : context_(context), acceptor_(context) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        // A long queue for bursts of connecting clients; the system may cap it at its own limit.
        acceptor_.listen(16384);
    }

    void accept() {
        // Each connection's steps on a strand of its own, as several threads run the context.
        acceptor_.async_accept(asio::make_strand(context_),
                               beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

  private:
    void on_accept(error_code error, tcp::socket socket) {
        // The accept was cancelled, so the loop ends here. After other errors it goes on with the
        // next connection.
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (!error) {
            // Sends small echoes at once instead of holding them back until earlier data is
            // acknowledged.
            socket.set_option(tcp::no_delay(true));
            std::make_shared<Session>(std::move(socket))->start();
        }
        accept();
    }

    // Only a reference: the context must outlive the listener, as main's order of declaration
    // ensures.
    asio::io_context& context_;
    tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: ws_echo_server PORT THREADS\n";
        return 2;
    }
    const auto threads = static_cast<int>(std::stoul(argv[2]));
    asio::io_context context(threads);
    auto listener = std::make_shared<Listener>(
        context, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<std::uint16_t>(std::stoul(argv[1]))));
    // Gives the context its first work before any thread runs it, as run() returns at once when
    // there is none.
    listener->accept();
    asio::signal_set stop_signals(context, SIGINT, SIGTERM);
    // Stopping abandons the open connections without a closing handshake.
    stop_signals.async_wait([&context](error_code, int) { context.stop(); });
    std::vector<std::thread> others;
    // The main thread is one of the count, so THREADS 4 starts three others.
    for (int index = 1; index < threads; ++index) {
        others.emplace_back([&context] { context.run(); });
    }
    context.run();
    // The threads use the context, so they must have returned before it is destroyed at the end of
    // main.
    for (auto& thread : others) {
        thread.join();
    }
}
