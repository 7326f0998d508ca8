#pragma once

// What an HTTP/2 connection reads and writes on a plain socket: the socket itself. A layer
// may name a transport of its own instead (TLS does, see tls_transport.hpp).

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <vantor/detail/socket_layer.hpp>

namespace Vantor::detail {

template <class Socket>
class SocketTransport {
  public:
    explicit SocketTransport(Socket& socket) : socket_(socket) {}

    template <class Handler>
    void async_read_some(const boost::asio::mutable_buffer& buffer, Handler&& handler) {
        socket_.async_read_some(buffer, std::forward<Handler>(handler));
    }

    template <class Handler>
    void async_write(const boost::asio::const_buffer& data, Handler&& handler) {
        boost::asio::async_write(socket_, data, std::forward<Handler>(handler));
    }

    template <class Connection>
    void close_gracefully(const std::shared_ptr<Connection>& connection) {
        SocketLayer<Socket>::close_gracefully(connection);
    }

    /// The socket keeps no buffer of its own.
    void release_buffers() {}

  private:
    Socket& socket_;
};

/// The transport of `Socket`'s layer, if it names one, or the socket itself.
template <class Socket, class = void>
struct H2Transport {
    using type = SocketTransport<Socket>;
};

template <class Socket>
struct H2Transport<Socket, std::void_t<typename SocketLayer<Socket>::h2_transport>> {
    using type = typename SocketLayer<Socket>::h2_transport;
};

}  // namespace Vantor::detail
