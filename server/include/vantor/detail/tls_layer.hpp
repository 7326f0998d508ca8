#pragma once

// The TLS layer: how a connection over `boost::asio::ssl::stream` begins and ends. Everything
// else the framework does over TLS goes through the stream exactly as over a plain socket.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/socket_layer.hpp>
#include <vantor/detail/tls_transport.hpp>

namespace Vantor::detail {

template <class Next>
struct SocketLayer<boost::asio::ssl::stream<Next>>
    : ProtocolLayer<typename Next::lowest_layer_type::protocol_type> {
    using Stream = boost::asio::ssl::stream<Next>;
    using lowest_layer_type = typename Stream::lowest_layer_type;
    using protocol_type = typename lowest_layer_type::protocol_type;
    using acceptor_type = typename protocol_type::acceptor;

    /// A file's bytes must be encrypted like every other: they go through the process.
    static constexpr bool sends_files_directly = false;

    /// Makes the stream of each new connection, on the executor that is to run its steps, with
    /// a TLS session of `context` (the server's own, which outlives its connections).
    struct Maker {
        boost::asio::ssl::context* context = nullptr;

        std::shared_ptr<Stream> operator()(const boost::asio::any_io_executor& executor) const {
            return std::make_shared<Stream>(executor, *context);
        }
    };

    static lowest_layer_type& lowest_layer(Stream& stream) { return stream.lowest_layer(); }

    /// HTTP/2 drives the session over the socket itself, past the stream's engine.
    using h2_transport = TlsTransport<Stream>;

    /// How many bytes have come that no read has taken yet: those in the socket, the records
    /// read from it and not yet decrypted, and what a decrypted record has left. Records count
    /// by their size on the wire.
    static std::size_t unread(Stream& stream, boost::system::error_code& error) {
        const std::size_t in_socket = stream.lowest_layer().available(error);
        SSL* const session = stream.native_handle();
        return in_socket + BIO_ctrl_pending(SSL_get_rbio(session)) +
               static_cast<std::size_t>(std::max(SSL_pending(session), 0));
    }

    /// Whether the client and the server agreed on HTTP/2 in the handshake (ALPN).
    static constexpr bool negotiates_protocol = true;
    static bool chose_h2(Stream& stream) {
        const unsigned char* chosen = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(stream.native_handle(), &chosen, &length);
        return length == 2 && chosen[0] == 'h' && chosen[1] == '2';
    }

    /// The server's side of the TLS handshake, under the deadline of a request head: a client
    /// that never completes it holds its connection no longer than a head. The request that
    /// follows replaces the deadline with its own.
    template <class Connection, class Ready>
    static void handshake(const std::shared_ptr<Connection>& connection, Ready&& ready) {
        connection->enter(Phase::waiting_for_head);
        connection->begin_handshake();
        connection->socket->async_handshake(boost::asio::ssl::stream_base::server,
                                            std::forward<Ready>(ready));
    }

    /// Sends close_notify, so that the client can tell the end of the replies from a cut
    /// connection, and waits for the client's own (or its close) under the linger deadline.
    /// Then, as over TCP, the connection ends once the client has closed its side.
    template <class Connection>
    static void close_gracefully(const std::shared_ptr<Connection>& connection) {
        connection->enter(Phase::closing);
        connection->socket->async_shutdown([connection](const boost::system::error_code&) {
            auto& socket = connection->socket->next_layer();
            if (socket.is_open()) {
                shut_down_and_drain(connection, socket);
            }
        });
    }
};

}  // namespace Vantor::detail
