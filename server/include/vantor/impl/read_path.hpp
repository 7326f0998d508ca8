#pragma once

// The read path: a request head, then its body (of a declared length, or in chunks), then the
// route that serves it.

#include <algorithm>
#include <memory>
#include <string_view>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/chunked_decoder.hpp>
#include <vantor/detail/content_length.hpp>
#include <vantor/detail/head_delimiter.hpp>
#include <vantor/detail/head_parser.hpp>
#include <vantor/detail/transfer_coding.hpp>

namespace Vantor {

namespace detail {

/// Moves up to `count` bytes from the front of `from` to the back of `to`; returns how many.
inline std::size_t move_bytes(boost::asio::streambuf& from, boost::asio::streambuf& to,
                              std::size_t count) {
    count = std::min(count, from.size());
    if (count > 0) {
        to.commit(boost::asio::buffer_copy(to.prepare(count), from.data(), count));
        from.consume(count);
    }
    return count;
}

/// Whether the client waits to be told to send the body: "Expect: 100-continue", which only
/// HTTP/1.1 and later define.
inline bool expects_continue(const Request& request) {
    if (request.version < std::string_view("1.1")) {
        return false;
    }
    const auto fields = request.headers.equal_range("Expect");
    return std::any_of(fields.first, fields.second, [](const auto& field) {
        return equals_ignoring_case(
            boost::algorithm::trim_copy_if(field.second, boost::algorithm::is_any_of(" \t")),
            "100-continue");
    });
}

/// A chunked body on its way in: the decoder, and the coded bytes received and not yet
/// decoded. What is left of them behind the body starts the next request.
struct ChunkedBody {
    explicit ChunkedBody(const ChunkedLimits& limits) : decoder(limits) {}

    ChunkedDecoder decoder;
    std::shared_ptr<boost::asio::streambuf> coded = std::make_shared<boost::asio::streambuf>();
};

}  // namespace detail

template <class Socket>
bool ServerBase<Socket>::parse_head(const std::shared_ptr<Request>& request) {
    return detail::parse_request_head(*request);
}

template <class Socket>
void ServerBase<Socket>::read_request(const std::shared_ptr<Socket>& socket) {
    auto connection = std::make_shared<Connection>(socket);
    connection->registration = connections_->add(connection);
    // Over TLS the handshake comes first, under the deadline of a request head; plain
    // sockets go on at once.
    detail::SocketLayer<Socket>::handshake(
        connection, detail::timeout_from_seconds(config.request_timeout),
        [this, connection](const boost::system::error_code& error) {
            guarded(*connection->socket, nullptr, [&] {
                if (error) {
                    report(std::make_shared<Request>(connection->peer), error);
                    return;
                }
                read_request(connection, nullptr);
            });
        });
}

template <class Socket>
void ServerBase<Socket>::read_request(const std::shared_ptr<Connection>& connection,
                                      std::shared_ptr<boost::asio::streambuf> pipelined) {
    auto request = std::make_shared<Request>(connection->peer);

    // Bytes that came in behind the previous request start this one. A complete head among
    // them is served without waiting on the socket; a partial one is completed from it.
    if (pipelined && pipelined->size() > 0) {
        const std::size_t head = detail::find_head_end(*pipelined);
        detail::move_bytes(*pipelined, request->input_buffer, head ? head : pipelined->size());
        request->pipelined_ = std::move(pipelined);
        if (head) {
            on_head_read(connection, request, {}, head);
            return;
        }
    }

    connection->await_head(request->input_buffer);
    if (stopping() && connection->idle()) {
        // Accepted just as the server stopped, with nothing sent yet: it is told by a close.
        connection->close_idle();
        return;
    }
    connection->arm_timeout(detail::timeout_from_seconds(config.request_timeout));
    boost::asio::async_read_until(
        *connection->socket, static_cast<boost::asio::streambuf&>(request->input_buffer),
        detail::HeadDelimiter(request->input_buffer, config.max_head_size),
        [this, connection, request](const boost::system::error_code& error, std::size_t count) {
            guarded(*connection->socket, request,
                    [&] { on_head_read(connection, request, error, count); });
        });
}

template <class Socket>
void ServerBase<Socket>::on_head_read(const std::shared_ptr<Connection>& connection,
                                      const std::shared_ptr<Request>& request,
                                      const boost::system::error_code& error, std::size_t count) {
    connection->cancel_timeout();
    connection->head_arrived();
    if (connection->closed_idle()) {
        return;  // A stop closed it while it waited, and the client sees just that.
    }
    if (error) {
        report(request, error);
        return;
    }
    if (!detail::head_complete(request->input_buffer, count, config.max_head_size)) {
        detail::close_at_once(*connection->socket);
        report(request, boost::asio::error::message_size);
        return;
    }

    const std::size_t buffered_extra = request->input_buffer.size() - count;
    if (!parse_head(request)) {
        close_gracefully(connection);
        return;
    }
    // Head lines that parsing left unread stay in front of the body.
    const std::size_t unparsed_head = request->input_buffer.size() - buffered_extra;

    const auto declared = detail::declared_content_length(request->headers);
    const auto framing = detail::transfer_framing(request->headers);
    // A length beside a transfer coding gives two readings of where the body ends, and a peer
    // that takes the other one sees a request hidden in this one; so do the invalid codings.
    if (!declared.valid || framing == detail::TransferFraming::invalid ||
        (declared.present && framing != detail::TransferFraming::none)) {
        close_gracefully(connection);
        report(request, boost::system::errc::make_error_code(boost::system::errc::protocol_error));
        return;
    }
    if (config.max_content_length != 0 && declared.length > config.max_content_length) {
        detail::close_at_once(*connection->socket);
        report(request, boost::asio::error::message_size);
        return;
    }

    auto& buffer = request->input_buffer;
    auto& pipelined = request->pipelined_;
    if (framing == detail::TransferFraming::chunked) {
        read_chunked_body(connection, request, unparsed_head, config.max_head_size - count);
        return;
    }
    if (framing == detail::TransferFraming::unknown) {
        // A body this server cannot delimit: whatever came with the head is its body, and the
        // connection is not reused (see keeps_connection), so none of it is read as a request.
        if (pipelined) {
            detail::move_bytes(*pipelined, buffer, pipelined->size());
        }
        route_request(connection, request);
        return;
    }

    if (declared.length < buffered_extra) {
        // The next request came in with this one: hand its bytes on.
        if (!pipelined) {
            pipelined = std::make_shared<boost::asio::streambuf>();
        }
        const std::size_t body_end = unparsed_head + static_cast<std::size_t>(declared.length);
        const auto tail = buffer.data() + body_end;
        pipelined->commit(boost::asio::buffer_copy(pipelined->prepare(tail.size()), tail));
        buffer.keep_front(body_end);
    }
    std::uint64_t missing =
        declared.length - std::min<std::uint64_t>(declared.length, buffered_extra);
    if (missing > 0 && pipelined) {
        missing -= detail::move_bytes(*pipelined, buffer, static_cast<std::size_t>(missing));
    }
    if (missing == 0) {
        route_request(connection, request);
        return;
    }

    await_body(connection, request, [this, connection, request, missing] {
        boost::asio::async_read(
            *connection->socket, static_cast<boost::asio::streambuf&>(request->input_buffer),
            boost::asio::transfer_exactly(static_cast<std::size_t>(missing)),
            [this, connection, request](const boost::system::error_code& error, std::size_t) {
                guarded(*connection->socket, request,
                        [&] { on_body_read(connection, request, error); });
            });
    });
}

template <class Socket>
template <class ReadBody>
void ServerBase<Socket>::await_body(const std::shared_ptr<Connection>& connection,
                                    const std::shared_ptr<Request>& request, ReadBody&& read_body) {
    // One deadline for the whole rest of the body, however many reads it takes.
    connection->arm_timeout(detail::timeout_from_seconds(config.content_timeout));
    if (!config.send_continue || !detail::expects_continue(*request)) {
        read_body();
        return;
    }
    // The client holds its body back until told to send it. Nothing else is written on the
    // connection meanwhile: the previous reply has gone, and this one waits for the body,
    // which is read only once the interim reply is out.
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::asio::async_write(
        *connection->socket, boost::asio::buffer(interim.data(), interim.size()),
        [this, connection, request, read_body = std::forward<ReadBody>(read_body)](
            const boost::system::error_code& error, std::size_t) mutable {
            guarded(*connection->socket, request, [&] {
                if (error) {
                    connection->cancel_timeout();
                    report(request, error);
                    return;
                }
                read_body();
            });
        });
}

template <class Socket>
void ServerBase<Socket>::read_chunked_body(const std::shared_ptr<Connection>& connection,
                                           const std::shared_ptr<Request>& request,
                                           std::size_t unparsed_head, std::size_t trailer_budget) {
    auto body = std::make_shared<detail::ChunkedBody>(
        detail::ChunkedLimits{config.max_content_length, config.max_head_size, trailer_budget});

    // The coded bytes that came with the head go apart; the request's buffer keeps the head
    // lines left unparsed and takes the decoded body behind them.
    auto& buffer = request->input_buffer;
    auto& coded = *body->coded;
    const auto tail = buffer.data() + unparsed_head;
    coded.commit(boost::asio::buffer_copy(coded.prepare(tail.size()), tail));
    buffer.keep_front(unparsed_head);
    if (request->pipelined_) {
        detail::move_bytes(*request->pipelined_, coded, request->pipelined_->size());
        request->pipelined_.reset();
    }

    if (!decode_chunks(connection, request, *body)) {
        await_body(connection, request,
                   [this, connection, request, body] { read_chunks(connection, request, body); });
    }
}

template <class Socket>
void ServerBase<Socket>::read_chunks(const std::shared_ptr<Connection>& connection,
                                     const std::shared_ptr<Request>& request,
                                     const std::shared_ptr<detail::ChunkedBody>& body) {
    constexpr std::size_t read_size = 64 * 1024;
    connection->socket->async_read_some(
        body->coded->prepare(read_size),
        [this, connection, request, body](const boost::system::error_code& error,
                                          std::size_t count) {
            guarded(*connection->socket, request, [&] {
                if (error) {
                    connection->cancel_timeout();
                    report(request, error);
                    return;
                }
                body->coded->commit(count);
                if (!decode_chunks(connection, request, *body)) {
                    read_chunks(connection, request, body);
                }
            });
        });
}

template <class Socket>
bool ServerBase<Socket>::decode_chunks(const std::shared_ptr<Connection>& connection,
                                       const std::shared_ptr<Request>& request,
                                       detail::ChunkedBody& body) {
    auto& buffer = request->input_buffer;
    const auto coded = body.coded->data();
    const auto result =
        body.decoder.feed(static_cast<const char*>(coded.data()), coded.size(),
                          [&buffer](const char* data, std::size_t length) {
                              buffer.commit(boost::asio::buffer_copy(
                                  buffer.prepare(length), boost::asio::buffer(data, length)));
                          });
    body.coded->consume(result.consumed);

    switch (result.status) {
        case detail::ChunkedStatus::need_more:
            return false;
        case detail::ChunkedStatus::done:
            connection->cancel_timeout();
            if (body.coded->size() > 0) {
                request->pipelined_ = body.coded;
            }
            route_request(connection, request);
            return true;
        case detail::ChunkedStatus::malformed:
            connection->cancel_timeout();
            close_gracefully(connection);
            report(request,
                   boost::system::errc::make_error_code(boost::system::errc::protocol_error));
            return true;
        case detail::ChunkedStatus::too_large:
            connection->cancel_timeout();
            detail::close_at_once(*connection->socket);
            report(request, boost::asio::error::message_size);
            return true;
    }
    return true;
}

template <class Socket>
void ServerBase<Socket>::on_body_read(const std::shared_ptr<Connection>& connection,
                                      const std::shared_ptr<Request>& request,
                                      const boost::system::error_code& error) {
    connection->cancel_timeout();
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
        if (request->pipelined_) {
            detail::move_bytes(*request->pipelined_, request->input_buffer,
                               request->pipelined_->size());
        }
        upgrade_hook(connection->socket, request);
        return;
    }

    for (const auto& [pattern, methods] : resources) {
        const auto handler = methods.find(request->method);
        if (handler == methods.end()) {
            continue;
        }
        std::smatch match;
        if (pattern.matches(request->path, match)) {
            request->route_match = std::move(match);
            invoke_handler(connection, request, handler->second);
            return;
        }
    }

    const auto fallback = fallback_resources.find(request->method);
    if (fallback != fallback_resources.end()) {
        invoke_handler(connection, request, fallback->second);
        return;
    }
    // Nothing claims the request: the connection ends without a reply.
    close_gracefully(connection);
}

}  // namespace Vantor
