#pragma once

// The read path, a connection's read steps: a new connection's handshake, then each request's
// head and body as the connection's reader asks for them, then the route that serves it. The
// reader (detail/request_reader.hpp) parses and frames; these steps do the reads, keep the
// deadlines and the stop, and say what ends a connection.

#include <memory>
#include <optional>

#include <boost/system/error_code.hpp>

#include <vantor/detail/head_facts.hpp>
#include <vantor/detail/head_parser.hpp>
#include <vantor/detail/request_reader.hpp>
#include <vantor/error.hpp>

namespace Vantor {

template <class Socket>
bool ServerBase<Socket>::parse_head(const std::shared_ptr<Request>& request) {
    return detail::parse_request_head(*request);
}

template <class Socket>
void ServerBase<Socket>::read_request(const std::shared_ptr<Socket>& socket) {
    auto connection = std::make_shared<Connection>(
        socket, detail::PhaseTimeouts::from(config),
        detail::ReadLimits{config.max_head_size, config.max_content_length});
    connection->registration = connections_->add(connection);
    connection->answers_late_heads = config.send_error_replies;
    // Over TLS the handshake comes first; plain sockets go on at once.
    detail::SocketLayer<Socket>::handshake(
        connection, [this, connection](const boost::system::error_code& error) {
            guarded(*connection->socket, nullptr, [&] {
                const bool shook_hands = connection->end_handshake();
                if (connection->closed_idle()) {
                    return;  // A stop closed it in its handshake, and the client sees just that.
                }
                if (error) {
                    report(std::make_shared<Request>(connection->peer), error);
                    return;
                }
                if (shook_hands && stopping()) {
                    // Done after the stop began: like a connection not yet accepted, it is not
                    // served.
                    connection->close_idle();
                    return;
                }
                choose_protocol(connection);
            });
        });
    if (connection->handshaking() && stopping()) {
        // Taken up after the stop reached every connection listed, and still in its handshake.
        connection->close_idle();
    }
}

template <class Socket>
void ServerBase<Socket>::read_first_request(const std::shared_ptr<Connection>& connection) {
    // Nothing has come yet, and nothing is queued to go before it.
    connection->reader.begin(connection->peer);
    wait_for_head(connection);
}

template <class Socket>
void ServerBase<Socket>::read_request(const std::shared_ptr<Connection>& connection) {
    auto& reader = connection->reader;
    reader.begin(connection->peer);
    // Bytes that came in behind the previous request start this one. A complete head among
    // them is served without waiting on the socket; a partial one is completed from it.
    if (reader.head_at_hand()) {
        on_head_read(connection, {});
        return;
    }
    // Replies queued for the requests before it never wait on the socket.
    after_replies(connection, [this, connection] { wait_for_head(connection); });
}

template <class Socket>
void ServerBase<Socket>::wait_for_head(const std::shared_ptr<Connection>& connection) {
    if (stopping() && !connection->next_request_came_before_stop()) {
        // Nothing of a request had come when the stop reached it (it was accepted just as the
        // server stopped): it is told by a close.
        connection->close_idle();
        return;
    }
    connection->await_head();
    connection->enter(detail::Phase::waiting_for_head);
    read_head(connection);
}

template <class Socket>
void ServerBase<Socket>::read_head(const std::shared_ptr<Connection>& connection) {
    if (connection->timed_out()) {
        // The deadline closed the socket after one step of the read ended and before the next
        // began: the read fails as it would have, had it been pending then.
        on_head_read(connection, detail::reported_code(Error::timeout));
        return;
    }
    // Over TLS too, the read takes what the reader asks for: what a record holds beyond it
    // stays in the TLS layer for the next read.
    connection->socket->async_read_some(
        connection->reader.head_space(),
        [this, connection](const boost::system::error_code& error, std::size_t count) {
            const auto request = connection->reader.request();
            guarded(*connection->socket, request, [&] {
                connection->count_received(count);
                const bool search_over = connection->reader.head_received(count);
                if (!error && !search_over) {
                    read_head(connection);
                    return;
                }
                on_head_read(connection, error);
            });
        });
}

template <class Socket>
void ServerBase<Socket>::on_head_read(const std::shared_ptr<Connection>& connection,
                                      const boost::system::error_code& error) {
    connection->head_arrived();
    if (connection->closed_idle()) {
        // A stop ended the wait before a byte came, and the client sees just a close.
        detail::close_at_once(*connection->socket);
        return;
    }
    auto& reader = connection->reader;
    if (error && connection->head_cut_short()) {
        answer_late_head(connection);
        return;
    }
    if (error) {
        report(reader.take_request(), error);
        return;
    }
    // The route is known once the head is parsed, and its limits frame the body.
    connection->streamed.reset();
    connection->set_content_timeout(std::nullopt);
    go_on(connection, reader.take_head([this, &connection](Request& request) {
        return choose_route(*connection, request);
    }));
}

template <class Socket>
void ServerBase<Socket>::go_on(const std::shared_ptr<Connection>& connection,
                               detail::ReadOutcome outcome) {
    if (connection->streamed.handler &&
        (outcome == detail::ReadOutcome::complete || outcome == detail::ReadOutcome::needs_body)) {
        serve_streamed(connection, outcome);
        return;
    }
    switch (outcome) {
        case detail::ReadOutcome::complete:
            route_request(connection, connection->reader.take_request());
            return;
        case detail::ReadOutcome::needs_body:
            await_body(connection);
            return;
        case detail::ReadOutcome::unanswered:
        case detail::ReadOutcome::malformed:
        case detail::ReadOutcome::too_large:
            if (config.send_error_replies) {
                answer_refusal(connection, outcome);
                return;
            }
            refuse(connection, connection->reader.take_request(), outcome);
            return;
    }
}

template <class Socket>
void ServerBase<Socket>::await_body(const std::shared_ptr<Connection>& connection) {
    // The replies queued before this request go before its body is waited for.
    after_replies(connection, [this, connection] {
        // One deadline for the whole rest of the body, however many reads it takes.
        connection->enter(detail::Phase::reading_body);
        const auto& request = *connection->reader.request();
        if (!config.send_continue || !detail::expects_continue(request.headers, request.version)) {
            read_body(connection);
            return;
        }
        // The client holds its body back until told to send it; the body is read once the
        // interim reply is out.
        connection->replies.add(detail::ReplyStep::interim).done =
            [this, connection](const boost::system::error_code& error) {
                if (error) {
                    report(connection->reader.take_request(), error);
                    return;
                }
                read_body(connection);
            };
        write_replies(connection);
    });
}

template <class Socket>
void ServerBase<Socket>::read_body(const std::shared_ptr<Connection>& connection) {
    auto& reader = connection->reader;
    if (connection->timed_out()) {
        // As for a head: the deadline came between two reads of the body.
        report(reader.take_request(), detail::reported_code(Error::timeout));
        return;
    }
    if (!reader.make_room(body_budget_.get())) {
        wait_for_body_memory(connection,
                             [this, connection](const boost::system::error_code& error) {
                                 if (error) {
                                     report(connection->reader.take_request(), error);
                                     return;
                                 }
                                 read_body(connection);
                             });
        return;
    }
    connection->socket->async_read_some(
        reader.body_space(),
        [this, connection](const boost::system::error_code& error, std::size_t count) {
            const auto request = connection->reader.request();
            guarded(*connection->socket, request, [&] {
                connection->count_received(count);
                const auto outcome = connection->reader.body_received(count);
                if (error) {
                    report(connection->reader.take_request(), error);
                } else if (outcome == detail::ReadOutcome::needs_body) {
                    read_body(connection);
                } else {
                    go_on(connection, outcome);
                }
            });
        });
}

template <class Socket>
template <class Resume>
void ServerBase<Socket>::wait_for_body_memory(const std::shared_ptr<Connection>& connection,
                                              Resume resume) {
    // Nothing reads the socket meanwhile: the client is held back by TCP. The deadline runs on,
    // and ends the wait if it passes first.
    connection->body_wait = connection->reader.wait_for_room(
        *body_budget_, connection->socket->get_executor(),
        [this, connection, resume = std::move(resume)](const boost::system::error_code& error) {
            const auto request = connection->reader.request();
            guarded(*connection->socket, request, [&] {
                connection->body_wait = {};
                resume(error);
            });
        });
}

template <class Socket>
void ServerBase<Socket>::route_request(const std::shared_ptr<Connection>& connection,
                                       const std::shared_ptr<Request>& request) {
    if (config.send_error_replies && answer_unserved(connection, request)) {
        return;
    }
    if (route_websocket(connection, request)) {
        return;
    }
    if (upgrade_hook && request->headers.find("Upgrade") != request->headers.end()) {
        // The connection becomes the hook's, with every byte the client has sent so far.
        connection->reader.hand_over_input(*request);
        after_replies(connection, [this, connection, request] {
            connection->enter(detail::Phase::none);
            upgrade_hook(connection->socket, request);
        });
        return;
    }

    if (const ResourceHandler* handler = find_handler(*request)) {
        invoke_handler(connection, request, *handler);
        return;
    }
    // Nothing claims the request: the connection ends without a reply.
    refuse(connection, request, detail::ReadOutcome::unanswered);
}

template <class Socket>
auto ServerBase<Socket>::find_handler(Request& request) -> const ResourceHandler* {
    if (const ResourceHandler* handler = find_handler(request, request.method)) {
        return handler;
    }
    // Over HTTP/2 the stream of a HEAD sends no body, whatever its handler writes.
    if (config.head_from_get && request.method == "HEAD") {
        if (const ResourceHandler* handler = find_handler(request, "GET")) {
            detail::RequestStorage::facts(request).head_only = true;
            return handler;
        }
    }
    if (default_resource) {
        return &default_resource;
    }
    return config.send_error_replies ? &unrouted_reply_ : nullptr;
}

template <class Socket>
auto ServerBase<Socket>::find_handler(Request& request, const std::string& method)
    -> const ResourceHandler* {
    const std::size_t matched = routed_length(request.path);
    // A streamed route whose body was gathered (over HTTP/2) is handed it in pieces.
    if (const auto* held = match_route(held_streamed_, request, method, matched)) {
        return held;
    }
    if (const auto* handler = match_route(resources, request, method, matched)) {
        return handler;
    }
    const auto fallback = fallback_resources.find(method);
    return fallback != fallback_resources.end() ? &fallback->second : nullptr;
}

template <class Socket>
std::size_t ServerBase<Socket>::routed_length(const std::string& target) const {
    return config.match_path_only ? std::min(target.find('?'), target.size()) : target.size();
}

}  // namespace Vantor
