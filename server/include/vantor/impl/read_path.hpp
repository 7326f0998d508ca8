#pragma once

// The read path: a request head, then its declared body, then the route that serves it.

#include <algorithm>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/content_length.hpp>
#include <vantor/detail/head_delimiter.hpp>
#include <vantor/detail/head_parser.hpp>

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

}  // namespace detail

template <class Socket>
bool ServerBase<Socket>::parse_head(const std::shared_ptr<Request>& request) {
    return detail::parse_request_head(*request);
}

template <class Socket>
void ServerBase<Socket>::read_request(const std::shared_ptr<Socket>& socket) {
    auto connection = std::make_shared<Connection>(socket);
    connection->registration = connections_->add(connection);
    read_request(connection, nullptr);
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
    if (!declared.valid) {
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
    if (!declared.present && request->headers.find("Transfer-Encoding") != request->headers.end()) {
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

    connection->arm_timeout(detail::timeout_from_seconds(config.content_timeout));
    boost::asio::async_read(
        *connection->socket, static_cast<boost::asio::streambuf&>(buffer),
        boost::asio::transfer_exactly(static_cast<std::size_t>(missing)),
        [this, connection, request](const boost::system::error_code& error, std::size_t) {
            guarded(*connection->socket, request,
                    [&] { on_body_read(connection, request, error); });
        });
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
