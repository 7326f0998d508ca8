#pragma once

// The read path: a request head, then its body (of a declared length, or in chunks), then the
// route that serves it.

#include <algorithm>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/body_capacity.hpp>
#include <vantor/detail/body_framing.hpp>
#include <vantor/detail/chunked_decoder.hpp>
#include <vantor/detail/head_delimiter.hpp>
#include <vantor/detail/head_facts.hpp>
#include <vantor/detail/head_parser.hpp>
#include <vantor/detail/request_pool.hpp>

namespace Vantor {

namespace detail {

/// Moves up to `count` bytes from the front of `from` to the back of `to`; returns how many.
template <class From>
std::size_t move_bytes(From& from, boost::asio::streambuf& to, std::size_t count) {
    count = std::min(count, from.size());
    if (count > 0) {
        to.commit(boost::asio::buffer_copy(to.prepare(count), from.data(), count));
        from.consume(count);
    }
    return count;
}

/// A chunked body on its way in. Its coded bytes are read into the connection's input; what is
/// left of them behind the body starts the next request.
struct ChunkedBody {
    ChunkedBody(const ChunkedLimits& limits, std::size_t start)
        : decoder(limits),
          most_held(limits.max_body == 0 ? SIZE_MAX : saturated_sum(start, limits.max_body)) {}

    ChunkedDecoder decoder;
    /// The most the request's buffer may need: what it held as the body began and the largest
    /// body allowed.
    std::size_t most_held;
};

/// Why a request is refused: one that asks nothing this server answers (its connection just
/// ends), one that breaks the protocol, one beyond the configured limits.
enum class Refusal { unanswered, malformed, too_large };

/// How much one read asks for: a head, a body of a few KiB, or the next requests behind them
/// come in one system call.
inline constexpr std::size_t read_step = 16 * 1024;

}  // namespace detail

template <class Socket>
bool ServerBase<Socket>::parse_head(const std::shared_ptr<Request>& request) {
    return detail::parse_request_head(*request);
}

template <class Socket>
void ServerBase<Socket>::read_request(const std::shared_ptr<Socket>& socket) {
    auto connection = std::make_shared<Connection>(socket, detail::PhaseTimeouts::from(config));
    connection->registration = connections_->add(connection);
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
void ServerBase<Socket>::read_request(const std::shared_ptr<Connection>& connection) {
    auto request = detail::make_request(connection->peer);

    // Bytes that came in behind the previous request start this one. A complete head among
    // them is served without waiting on the socket; a partial one is completed from it.
    if (const std::size_t head = detail::find_head_end(connection->input())) {
        on_head_read(connection, request, {}, head);
        return;
    }
    // Replies queued for the requests before it never wait on the socket.
    after_replies(connection, [this, connection, request] { wait_for_head(connection, request); });
}

template <class Socket>
void ServerBase<Socket>::wait_for_head(const std::shared_ptr<Connection>& connection,
                                       const std::shared_ptr<Request>& request) {
    if (stopping() && !connection->next_request_came_before_stop()) {
        // Nothing of a request had come when the stop reached it (it was accepted just as the
        // server stopped): it is told by a close.
        connection->close_idle();
        return;
    }
    connection->await_head();
    connection->enter(detail::Phase::waiting_for_head);
    read_head(connection, request, connection->buffered());
}

template <class Socket>
void ServerBase<Socket>::read_head(const std::shared_ptr<Connection>& connection,
                                   const std::shared_ptr<Request>& request, std::size_t searched,
                                   bool more_waiting) {
    if (connection->timed_out()) {
        // The deadline closed the socket after one step of the read ended and before the next
        // began: the read fails as it would have, had it been pending then.
        on_head_read(connection, request, boost::asio::error::operation_aborted, 0);
        return;
    }
    // While the client may be silent for long, the read waits in the connection's small
    // landing, not in a read buffer, so that a connection waiting for a head holds no more than
    // what it was sent; the system call that ends the wait also reads the bytes. Over TLS too:
    // what a record holds beyond the landing stays in the TLS layer for the next read.
    const bool landing = !more_waiting;
    if (landing) {
        connection->release_input();
    }
    const boost::asio::mutable_buffer space = landing
                                                  ? boost::asio::buffer(connection->landing)
                                                  : connection->input().prepare(detail::read_step);
    connection->socket->async_read_some(
        space, [this, connection, request, searched, landing, size = space.size()](
                   const boost::system::error_code& error, std::size_t count) {
            guarded(*connection->socket, request, [&] {
                connection->count_received(count);
                auto& input = connection->input();
                if (landing) {
                    input.commit(boost::asio::buffer_copy(
                        input.prepare(count),
                        boost::asio::buffer(connection->landing.data(), count)));
                } else {
                    input.commit(count);
                }
                search_head(connection, request, searched, error, count == size);
            });
        });
}

template <class Socket>
void ServerBase<Socket>::search_head(const std::shared_ptr<Connection>& connection,
                                     const std::shared_ptr<Request>& request, std::size_t searched,
                                     const boost::system::error_code& error, bool filled) {
    if (error) {
        on_head_read(connection, request, error, 0);
        return;
    }
    // The head's end may straddle two reads: the bytes it may have begun in are searched again.
    const std::size_t from =
        searched > detail::head_end_overlap ? searched - detail::head_end_overlap : 0;
    const auto data = connection->input().data();
    const std::size_t found =
        detail::find_head_end(static_cast<const char*>(data.data()) + from, data.size() - from);
    if (found == 0 && data.size() < config.max_head_size) {
        // A read that filled its buffer likely left more behind it.
        read_head(connection, request, data.size(), filled);
        return;
    }
    on_head_read(connection, request, {}, found ? from + found : 0);
}

template <class Socket>
void ServerBase<Socket>::on_head_read(const std::shared_ptr<Connection>& connection,
                                      const std::shared_ptr<Request>& request,
                                      const boost::system::error_code& error, std::size_t head) {
    connection->head_arrived();
    if (connection->closed_idle()) {
        // A stop ended the wait before a byte came, and the client sees just a close.
        detail::close_at_once(*connection->socket);
        return;
    }
    if (error) {
        report(request, error);
        return;
    }
    if (head == 0 || head > config.max_head_size) {
        refuse(connection, request, detail::Refusal::too_large);
        return;
    }

    take_head(connection, request, head);
}

template <class Socket>
void ServerBase<Socket>::take_head(const std::shared_ptr<Connection>& connection,
                                   const std::shared_ptr<Request>& request, std::size_t head) {
    auto& input = connection->input();
    const std::size_t received = input.size();
    detail::move_bytes(input, request->input_buffer, head);
    switch (detail::parse_head_lines(*request)) {
        case detail::HeadOutcome::accepted:
            break;
        case detail::HeadOutcome::request_line_rejected:
            refuse(connection, request, detail::Refusal::unanswered);
            return;
        case detail::HeadOutcome::malformed:
            refuse(connection, request, detail::Refusal::malformed);
            return;
    }
    auto& facts = detail::RequestStorage::facts(*request);
    facts = detail::head_facts(request->headers, request->version);
    if (!facts.delimited_once) {
        refuse(connection, request, detail::Refusal::malformed);
        return;
    }
    if (config.max_content_length != 0 && facts.declared.length > config.max_content_length) {
        refuse(connection, request, detail::Refusal::too_large);
        return;
    }
    take_body(connection, request, head, received);
}

template <class Socket>
void ServerBase<Socket>::take_body(const std::shared_ptr<Connection>& connection,
                                   const std::shared_ptr<Request>& request, std::size_t head,
                                   std::size_t received) {
    auto& input = connection->input();
    const auto& facts = detail::RequestStorage::facts(*request);
    if (facts.framing == detail::TransferFraming::chunked) {
        read_chunked_body(connection, request, config.max_head_size - head);
        return;
    }
    if (facts.framing == detail::TransferFraming::unknown) {
        // A body this server cannot delimit: whatever came with the head is its body, and the
        // connection is not reused, so none of it is read as a request.
        detail::move_bytes(input, request->input_buffer, input.size());
        route_request(connection, request);
        return;
    }
    // Parsing read up to the blank line that ended the search, so the request's buffer takes in
    // the body's bytes at hand and nothing else.
    const auto body = detail::frame_body(head, facts.declared.length, received);
    detail::move_bytes(input, request->input_buffer, body.next_request - head);
    if (body.missing == 0) {
        route_request(connection, request);
        return;
    }
    await_body(connection, request, [this, connection, request, missing = body.missing] {
        read_body(connection, request, missing);
    });
}

template <class Socket>
void ServerBase<Socket>::read_body(const std::shared_ptr<Connection>& connection,
                                   const std::shared_ptr<Request>& request, std::uint64_t missing) {
    if (connection->timed_out()) {
        // As for a head: the deadline came between two reads of the body.
        on_body_read(connection, request, boost::asio::error::operation_aborted);
        return;
    }
    if (!make_room_for_length(connection, request, missing)) {
        return;
    }
    auto& buffer = request->input_buffer;
    // As much as the room takes: once it is made for the whole body, reads take what the
    // socket has.
    const auto step = static_cast<std::size_t>(
        std::min<std::uint64_t>(missing, buffer.capacity() - buffer.size()));
    connection->socket->async_read_some(
        buffer.prepare(step), [this, connection, request, missing](
                                  const boost::system::error_code& error, std::size_t count) {
            guarded(*connection->socket, request, [&] {
                connection->count_received(count);
                request->input_buffer.commit(count);
                if (!error && count < missing) {
                    read_body(connection, request, missing - count);
                    return;
                }
                on_body_read(connection, request, error);
            });
        });
}

template <class Socket>
bool ServerBase<Socket>::make_room_for_length(const std::shared_ptr<Connection>& connection,
                                              const std::shared_ptr<Request>& request,
                                              std::uint64_t missing) {
    // Straight into the request's buffer, and never past the body's end, so that nothing of a
    // next request has to be moved back. The buffer grows towards the body's end (see
    // capacity_for_length), within the memory bodies may hold.
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(missing, detail::read_step));
    const std::size_t end = detail::saturated_sum(request->input_buffer.size(), missing);
    return make_body_room(
        connection, request, wanted,
        [end](std::size_t capacity, std::size_t needed) {
            return detail::capacity_for_length(capacity, needed, end);
        },
        [this, connection, request, missing](const boost::system::error_code& error) {
            if (error) {
                on_body_read(connection, request, error);
                return;
            }
            read_body(connection, request, missing);
        });
}

template <class Socket>
template <class ReadBody>
void ServerBase<Socket>::await_body(const std::shared_ptr<Connection>& connection,
                                    const std::shared_ptr<Request>& request, ReadBody&& read_body) {
    // The replies queued before this request go before its body is waited for.
    after_replies(connection, [this, connection, request,
                               read_body = std::forward<ReadBody>(read_body)]() mutable {
        // One deadline for the whole rest of the body, however many reads it takes.
        connection->enter(detail::Phase::reading_body);
        if (!config.send_continue ||
            !detail::expects_continue(request->headers, request->version)) {
            read_body();
            return;
        }
        // The client holds its body back until told to send it; the body is read once the
        // interim reply is out.
        auto& interim = connection->replies.add(detail::ReplyStep::interim);
        interim.done = [this, request, read_body](const boost::system::error_code& error) mutable {
            if (error) {
                report(request, error);
                return;
            }
            read_body();
        };
        write_replies(connection);
    });
}

template <class Socket>
void ServerBase<Socket>::refuse(const std::shared_ptr<Connection>& connection,
                                const std::shared_ptr<Request>& request, detail::Refusal refusal) {
    // The replies queued before it still go out; then the connection ends.
    after_replies(connection, [this, connection, request, refusal] {
        switch (refusal) {
            case detail::Refusal::unanswered:
                close_gracefully(connection);
                return;
            case detail::Refusal::malformed:
                close_gracefully(connection);
                report(request,
                       boost::system::errc::make_error_code(boost::system::errc::protocol_error));
                return;
            case detail::Refusal::too_large:
                detail::close_at_once(*connection->socket);
                report(request, boost::asio::error::message_size);
                return;
        }
    });
}

template <class Socket>
void ServerBase<Socket>::read_chunked_body(const std::shared_ptr<Connection>& connection,
                                           const std::shared_ptr<Request>& request,
                                           std::size_t trailer_budget) {
    // The request's buffer keeps the head lines left unparsed and takes the decoded body
    // behind them; the coded bytes stay in the connection's input.
    auto body = std::make_shared<detail::ChunkedBody>(
        detail::ChunkedLimits{config.max_content_length, config.max_head_size, trailer_budget},
        request->input_buffer.size());
    if (!decode_chunks(connection, request, *body)) {
        await_body(connection, request,
                   [this, connection, request, body] { read_chunks(connection, request, body); });
    }
}

template <class Socket>
void ServerBase<Socket>::read_chunks(const std::shared_ptr<Connection>& connection,
                                     const std::shared_ptr<Request>& request,
                                     const std::shared_ptr<detail::ChunkedBody>& body) {
    if (connection->timed_out()) {
        // As for a head: the deadline came between two reads of the body.
        report(request, boost::asio::error::operation_aborted);
        return;
    }
    if (!make_room_for_chunks(connection, request, body)) {
        return;
    }
    connection->socket->async_read_some(
        connection->input().prepare(detail::read_step),
        [this, connection, request, body](const boost::system::error_code& error,
                                          std::size_t count) {
            guarded(*connection->socket, request, [&] {
                if (error) {
                    report(request, error);
                    return;
                }
                connection->count_received(count);
                connection->input().commit(count);
                if (!decode_chunks(connection, request, *body)) {
                    read_chunks(connection, request, body);
                }
            });
        });
}

template <class Socket>
bool ServerBase<Socket>::make_room_for_chunks(const std::shared_ptr<Connection>& connection,
                                              const std::shared_ptr<Request>& request,
                                              const std::shared_ptr<detail::ChunkedBody>& body) {
    // The coded bytes of one read decode to no more than their number, nor beyond the largest
    // body allowed: room for them goes first, within the memory bodies may hold.
    const std::size_t held = request->input_buffer.size();
    const std::size_t allowed = body->most_held > held ? body->most_held - held : 0;
    return make_body_room(
        connection, request, std::min(detail::read_step, allowed),
        [most = body->most_held](std::size_t capacity, std::size_t needed) {
            return detail::capacity_for_chunks(capacity, needed, most);
        },
        [this, connection, request, body](const boost::system::error_code& error) {
            if (error) {
                report(request, error);
                return;
            }
            read_chunks(connection, request, body);
        });
}

template <class Socket>
template <class Capacity, class Resume>
bool ServerBase<Socket>::make_body_room(const std::shared_ptr<Connection>& connection,
                                        const std::shared_ptr<Request>& request, std::size_t wanted,
                                        Capacity&& capacity_for, Resume&& resume) {
    auto& buffer = request->input_buffer;
    const std::size_t needed = detail::saturated_sum(buffer.size(), wanted);
    if (needed <= buffer.capacity()) {
        return true;
    }
    const std::size_t capacity = capacity_for(buffer.capacity(), needed);
    if (!body_budget_) {
        buffer.prepare(capacity - buffer.size());
        return true;
    }
    // While the buffer moves, its old bytes and its new ones are both held.
    auto& allowance = detail::RequestStorage::body_allowance(*request);
    const std::size_t moving = detail::saturated_sum(buffer.capacity(), capacity);
    if (!body_budget_->try_hold(allowance, moving)) {
        // Nothing reads the socket meanwhile: the client is held back by TCP. The deadline runs
        // on, and ends the wait if it passes first.
        connection->body_wait = body_budget_->wait_to_hold(
            allowance, moving, connection->socket->get_executor(),
            [this, connection, request,
             resume = std::forward<Resume>(resume)](const boost::system::error_code& error) {
                guarded(*connection->socket, request, [&] {
                    connection->body_wait = {};
                    resume(error);
                });
            });
        return false;
    }
    buffer.prepare(capacity - buffer.size());
    body_budget_->settle(allowance, buffer.capacity());
    return true;
}

template <class Socket>
bool ServerBase<Socket>::decode_chunks(const std::shared_ptr<Connection>& connection,
                                       const std::shared_ptr<Request>& request,
                                       detail::ChunkedBody& body) {
    auto& buffer = request->input_buffer;
    auto& input = connection->input();
    const auto coded = input.data();
    const auto result =
        body.decoder.feed(static_cast<const char*>(coded.data()), coded.size(),
                          [&buffer](const char* data, std::size_t length) {
                              buffer.commit(boost::asio::buffer_copy(
                                  buffer.prepare(length), boost::asio::buffer(data, length)));
                          });
    input.consume(result.consumed);

    switch (result.status) {
        case detail::ChunkedStatus::need_more:
            return false;
        case detail::ChunkedStatus::done:
            route_request(connection, request);
            return true;
        case detail::ChunkedStatus::malformed:
            refuse(connection, request, detail::Refusal::malformed);
            return true;
        case detail::ChunkedStatus::too_large:
            refuse(connection, request, detail::Refusal::too_large);
            return true;
    }
    return true;
}

template <class Socket>
void ServerBase<Socket>::on_body_read(const std::shared_ptr<Connection>& connection,
                                      const std::shared_ptr<Request>& request,
                                      const boost::system::error_code& error) {
    if (error) {
        report(request, error);
        return;
    }
    route_request(connection, request);
}

template <class Socket>
void ServerBase<Socket>::route_request(const std::shared_ptr<Connection>& connection,
                                       const std::shared_ptr<Request>& request) {
    if (upgrade_hook && request->headers.find("Upgrade") != request->headers.end()) {
        // The connection becomes the hook's, with every byte the client has sent so far.
        auto& input = connection->input();
        detail::move_bytes(input, request->input_buffer, input.size());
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
    refuse(connection, request, detail::Refusal::unanswered);
}

template <class Socket>
auto ServerBase<Socket>::find_handler(Request& request) -> const ResourceHandler* {
    for (const auto& [pattern, methods] : resources) {
        const auto handler = methods.find(request.method);
        if (handler == methods.end()) {
            continue;
        }
        auto& match = detail::RequestStorage::spare_match(request);
        if (pattern.matches(request.path, match)) {
            request.route_match.swap(match);
            return &handler->second;
        }
    }
    const auto fallback = fallback_resources.find(request.method);
    return fallback != fallback_resources.end() ? &fallback->second : nullptr;
}

}  // namespace Vantor
