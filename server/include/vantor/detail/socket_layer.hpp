#pragma once

// What differs between the kinds of stream a server can carry its connections on. The rest of
// the framework reaches the socket's lowest layer, the peer, the listener, the making of a
// socket, the handshake, the graceful close and the sending of files only through here. This
// primary template serves plain stream sockets (TCP, Unix domain); the TLS layer
// (tls_layer.hpp) specialises it. What differs between TCP and Unix domain sockets is in
// `ProtocolLayer`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <vantor/detail/connection_phase.hpp>
#include <vantor/detail/peer.hpp>
#include <vantor/detail/tcp_listening.hpp>
#include <vantor/server_config.hpp>

namespace Vantor::detail {

/// Reads and drops what the client still sends on `stream` until it closes its side, or it
/// sends more than a client that has finished would, or the connection's deadline closes it.
template <class Connection, class Stream>
void drain(const std::shared_ptr<Connection>& connection, Stream& stream,
           const std::shared_ptr<std::array<char, 4096>>& scratch, std::size_t budget) {
    stream.async_read_some(boost::asio::buffer(*scratch),
                           [connection, &stream, scratch, budget](
                               const boost::system::error_code& error, std::size_t count) {
                               if (!error && count < budget) {
                                   drain(connection, stream, scratch, budget - count);
                               }
                           });
}

/// Stops sending on `stream`, then drains it under the linger deadline. Closing a socket with
/// input still unread makes the system reset the connection, and a reset destroys replies not
/// yet delivered.
template <class Connection, class Stream>
void shut_down_and_drain(const std::shared_ptr<Connection>& connection, Stream& stream) {
    boost::system::error_code ignored;
    stream.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    connection->enter(Phase::closing);
    drain(connection, stream, std::make_shared<std::array<char, 4096>>(), linger_bytes);
}

/// What differs between the protocols under a stream. Only TCP has ports, Nagle's algorithm and
/// a listener placed by the configuration; this primary template serves the others (Unix
/// domain sockets), which have none of them.
template <class Protocol>
struct ProtocolLayer {
    /// Sends small replies at once; there is nothing to set here.
    template <class LowestLayer>
    static void set_no_delay(LowestLayer&, boost::system::error_code&) {}

    /// The peer's address and port: none here.
    template <class LowestLayer>
    static Peer peer(LowestLayer&) {
        return Peer();
    }

    /// Where the configuration places the listener. A server of another kind names its own
    /// address, or is handed its listener.
    static typename Protocol::endpoint configured_endpoint(const ServerConfig&) {
        throw boost::system::system_error(boost::asio::error::operation_not_supported, "open");
    }

    /// The configuration's options for the listener, set before it binds: none here.
    template <class Acceptor>
    static void set_listener_options(Acceptor&, const ServerConfig&) {}
};

template <>
struct ProtocolLayer<boost::asio::ip::tcp> {
    template <class LowestLayer>
    static void set_no_delay(LowestLayer& socket, boost::system::error_code& error) {
        socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
    }

    /// The peer's address and port; empty and 0 for a socket no longer connected.
    template <class LowestLayer>
    static Peer peer(LowestLayer& socket) {
        Peer peer;
        boost::system::error_code error;
        const auto endpoint = socket.remote_endpoint(error);
        if (!error) {
            peer.address = endpoint.address().to_string();
            peer.port = endpoint.port();
        }
        return peer;
    }

    /// `bind_address` and `port`; throws when the address is not a numeric one.
    static boost::asio::ip::tcp::endpoint configured_endpoint(const ServerConfig& config) {
        return listening_endpoint(config);
    }

    static void set_listener_options(boost::asio::ip::tcp::acceptor& acceptor,
                                     const ServerConfig& config) {
        detail::set_listener_options(acceptor, config);
    }
};

template <class Socket>
struct SocketLayer : ProtocolLayer<typename Socket::lowest_layer_type::protocol_type> {
    using lowest_layer_type = typename Socket::lowest_layer_type;
    using protocol_type = typename lowest_layer_type::protocol_type;
    /// The listener that accepts connections of this kind.
    using acceptor_type = typename protocol_type::acceptor;

    /// Whether the socket can take a file's bytes straight from the system (sendfile): a plain
    /// stream socket, which is its own lowest layer, can.
    static constexpr bool sends_files_directly = std::is_base_of_v<lowest_layer_type, Socket>;

    /// Makes the socket of each new connection, on the executor that is to run its steps. A
    /// plain socket needs nothing else.
    struct Maker {
        std::shared_ptr<Socket> operator()(const boost::asio::any_io_executor& executor) const {
            return std::make_shared<Socket>(executor);
        }
    };

    static lowest_layer_type& lowest_layer(Socket& socket) { return socket.lowest_layer(); }

    /// How many bytes have come that no read has taken yet.
    static std::size_t unread(Socket& socket, boost::system::error_code& error) {
        return socket.lowest_layer().available(error);
    }

    /// Whether the handshake chooses the protocol (ALPN). On a plain socket the client's first
    /// bytes tell.
    static constexpr bool negotiates_protocol = false;
    static bool chose_h2(Socket&) { return false; }

    /// Makes the accepted connection ready for requests, then calls `ready`. A plain socket is
    /// ready as soon as it is accepted.
    template <class Connection, class Ready>
    static void handshake(const std::shared_ptr<Connection>&, Ready&& ready) {
        std::forward<Ready>(ready)(boost::system::error_code());
    }

    /// Ends the connection once the client has had everything sent to it.
    template <class Connection>
    static void close_gracefully(const std::shared_ptr<Connection>& connection) {
        shut_down_and_drain(connection, *connection->socket);
    }
};

template <class Socket>
using lowest_layer_of = typename SocketLayer<Socket>::lowest_layer_type;

template <class Socket>
lowest_layer_of<Socket>& lowest_layer(Socket& socket) {
    return SocketLayer<Socket>::lowest_layer(socket);
}

template <class Socket>
bool is_open(Socket& socket) {
    return lowest_layer(socket).is_open();
}

/// Ends a connection at once: whatever is pending on the socket fails. Over TLS no close_notify
/// is sent.
template <class Socket>
void close_at_once(Socket& socket) noexcept {
    auto& layer = lowest_layer(socket);
    boost::system::error_code ignored;
    layer.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    layer.close(ignored);
}

/// Sends small replies at once over TCP; other kinds have nothing to set.
template <class Socket>
void set_no_delay(Socket& socket, boost::system::error_code& error) {
    SocketLayer<Socket>::set_no_delay(lowest_layer(socket), error);
}

/// The peer's address and port; empty and 0 where the connection has none (a Unix socket, or a
/// socket no longer connected).
template <class Socket>
Peer peer_of(Socket& socket) {
    return SocketLayer<Socket>::peer(lowest_layer(socket));
}

}  // namespace Vantor::detail
