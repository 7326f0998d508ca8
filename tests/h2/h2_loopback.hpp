#pragma once

// A stand-in for the connection that will carry HTTP/2: an HTTP/2 session on each accepted
// loopback socket, read into and written out by a plain Asio loop on a thread of its own, so
// that real clients (curl, nghttp, h2load) can talk to the session. Each request is answered
// as a handler would: HTTP/1.1 reply bytes, read by the reply stream into the session. The
// reply echoes the request: "METHOD PATH BODY-SIZE" on one line, then the body as received.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <vantor/detail/h2_reply_sink.hpp>
#include <vantor/detail/h2_reply_stream.hpp>
#include <vantor/detail/h2_session.hpp>

namespace h2_test {

using boost::asio::ip::tcp;

class LoopbackConnection : public std::enable_shared_from_this<LoopbackConnection>,
                           private Vantor::detail::H2SessionEvents {
  public:
    LoopbackConnection(tcp::socket socket, const Vantor::detail::H2Limits& limits)
        : socket_(std::move(socket)), session_(*this, {"127.0.0.1", 0}, limits) {}

    void start() {
        flush();
        read();
    }

  private:
    void read() {
        socket_.async_read_some(
            boost::asio::buffer(input_),
            [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
                if (error) {
                    self->socket_.close();
                    return;
                }
                const bool open = self->session_.receive(self->input_.data(), size);
                self->closing_ = !open;
                self->flush();
                if (open) {
                    self->read();
                }
            });
    }

    void flush() {
        if (writing_ || !socket_.is_open()) {
            return;
        }
        output_.clear();
        if (!session_.collect_output(output_)) {
            socket_.close();
            return;
        }
        if (output_.empty()) {
            if (closing_ || session_.finished()) {
                socket_.close();
            }
            return;
        }
        writing_ = true;
        boost::asio::async_write(
            socket_, boost::asio::buffer(output_),
            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                self->writing_ = false;
                if (error) {
                    self->socket_.close();
                    return;
                }
                self->flush();
            });
    }

    void on_request_head(std::int32_t stream_id,
                         const std::shared_ptr<Vantor::Request>& request) override {
        requests_[stream_id].request = request;
    }
    void on_request_body(std::int32_t stream_id, const char* data, std::size_t size) override {
        requests_[stream_id].body.append(data, size);
        session_.consume(stream_id, size);
    }
    void on_request_end(std::int32_t stream_id) override {
        const auto& received = requests_[stream_id];
        const Vantor::Request& request = *received.request;
        const std::string body = request.method + " " + request.path + " " +
                                 std::to_string(received.body.size()) + "\n" + received.body;
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: "
            "keep-alive\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        Vantor::detail::H2ReplySink sink{session_, stream_id};
        Vantor::detail::H2ReplyStream stream(request.method == "HEAD", 64 * 1024);
        if (!stream.feed(reply, sink) || !stream.finish(sink)) {
            session_.reset(stream_id, NGHTTP2_INTERNAL_ERROR);
        }
    }
    void on_stream_close(std::int32_t stream_id, std::uint32_t) override {
        requests_.erase(stream_id);
    }

    struct Received {
        std::shared_ptr<Vantor::Request> request;
        std::string body;
    };

    tcp::socket socket_;
    Vantor::detail::H2Session session_;
    std::array<char, 16 * 1024> input_{};
    std::string output_;
    bool writing_ = false;
    bool closing_ = false;
    std::map<std::int32_t, Received> requests_;
};

/// Listens on an ephemeral loopback port and serves every connection as above, until destroyed.
class LoopbackServer {
  public:
    explicit LoopbackServer(const Vantor::detail::H2Limits& limits = {})
        : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          limits_(limits) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() {
        io_.stop();
        thread_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

  private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (!error) {
                std::make_shared<LoopbackConnection>(std::move(socket), limits_)->start();
            }
            accept();
        });
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    Vantor::detail::H2Limits limits_;
    std::thread thread_;
};

}  // namespace h2_test
