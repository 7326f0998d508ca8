#pragma once

// Which protocol a new connection speaks, decided once before its first request: HTTP/2 when
// the TLS handshake chose it, or when a cleartext client opens with HTTP/2's connection
// preface (prior knowledge); HTTP/1.1 otherwise. The bytes read to tell stay in the
// connection's input for whichever protocol takes them.

#include <memory>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/h2_preface.hpp>

namespace Vantor {

template <class Socket>
void ServerBase<Socket>::choose_protocol(const std::shared_ptr<Connection>& connection) {
    using Layer = detail::SocketLayer<Socket>;
    if (!config.http2.enabled) {
        read_first_request(connection);
        return;
    }
    if constexpr (Layer::negotiates_protocol) {
        if (Layer::chose_h2(*connection->socket)) {
            serve_http2(connection);
        } else {
            read_first_request(connection);
        }
    } else {
        connection->reader.begin(connection->peer);
        look_for_preface(connection);
    }
}

template <class Socket>
void ServerBase<Socket>::look_for_preface(const std::shared_ptr<Connection>& connection) {
    auto& reader = connection->reader;
    switch (detail::recognise_h2_preface(reader.held())) {
        case detail::PrefaceMatch::h2:
            serve_http2(connection);
            return;
        case detail::PrefaceMatch::http1:
            // The bytes read stay with the reader, which takes them as the head's first.
            read_request(connection);
            return;
        case detail::PrefaceMatch::partial:
            break;
    }
    if (reader.buffered() == 0 && stopping() && !connection->next_request_came_before_stop()) {
        connection->close_idle();  // as a connection that has sent nothing of a request
        return;
    }
    // The first bytes are awaited as a request head is: under its deadline, and ended by a stop
    // while none has come.
    connection->await_head();
    connection->enter(detail::Phase::waiting_for_head);
    connection->socket->async_read_some(
        reader.head_space(),
        [this, connection](const boost::system::error_code& error, std::size_t count) {
            guarded(*connection->socket, nullptr, [&] {
                connection->head_arrived();
                connection->count_received(count);
                connection->reader.head_received(count);
                if (connection->closed_idle()) {
                    detail::close_at_once(*connection->socket);
                    return;
                }
                if (error) {
                    // As a failed read of a first request head is.
                    report(connection->reader.take_request(), error);
                    return;
                }
                look_for_preface(connection);
            });
        });
}

}  // namespace Vantor
