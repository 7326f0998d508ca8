#pragma once

// The writer: the one place a connection's bytes leave for the client. It takes the queued
// items in order; replies side by side leave in one gather write, a file range in a transfer of
// its own, and a step of the connection's own runs once everything before it is out.

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/reply_queue.hpp>

namespace Vantor {

namespace detail {

/// Tells a client that waits to be told to send its body to go on.
inline constexpr std::string_view continue_interim = "HTTP/1.1 100 Continue\r\n\r\n";

/// The bytes an item of a gather write sends: what its response holds, or the interim reply.
template <class Response>
boost::asio::const_buffer bytes_of(const ReplyItem<Response>& item) {
    if (item.step == ReplyStep::interim) {
        return boost::asio::buffer(continue_interim.data(), continue_interim.size());
    }
    return item.response->buffer.data();
}

}  // namespace detail

template <class Socket>
template <class Step>
void ServerBase<Socket>::after_replies(const std::shared_ptr<Connection>& connection, Step&& step) {
    auto& queue = connection->replies;
    if (!queue.busy()) {
        step();
        return;
    }
    // Written under the deadline of a reply, as each would have been on its own.
    connection->enter(detail::Phase::sending_reply);
    queue.add(detail::ReplyStep::then).done =
        [step = std::forward<Step>(step)](const boost::system::error_code&) mutable { step(); };
    write_replies(connection);
}

template <class Socket>
void ServerBase<Socket>::write_replies(const std::shared_ptr<Connection>& connection) {
    auto& queue = connection->replies;
    while (!queue.writing() && queue.waiting() > 0) {
        auto& next = queue.waiting_at(0);
        if (next.step != detail::ReplyStep::then) {
            write_next(connection);
            return;
        }
        if (!queue.settled_before()) {
            return;  // Runs once the replies before it are settled.
        }
        auto then = queue.take_waiting();
        if (!queue.failure_told) {
            // A reply before it failed: the connection is over, and so is this step.
            guarded(*connection->socket, nullptr, [&] { then.done({}); });
        }
    }
}

template <class Socket>
void ServerBase<Socket>::write_next(const std::shared_ptr<Connection>& connection) {
    auto& queue = connection->replies;
    auto& next = queue.waiting_at(0);
    if (next.response && next.response->write_error_) {
        // Its reply broke off before: later writes fail with the same error, though never
        // before the `send` that queued them has returned.
        queue.begin_write(1);
        boost::asio::post(connection->socket->get_executor(),
                          [this, connection, error = next.response->write_error_] {
                              guarded(*connection->socket, nullptr,
                                      [&] { settle_alone(connection, error); });
                          });
        return;
    }
    if (next.step == detail::ReplyStep::file) {
        write_file(connection);
        return;
    }
    write_batch(connection);
}

template <class Socket>
void ServerBase<Socket>::write_batch(const std::shared_ptr<Connection>& connection) {
    auto& queue = connection->replies;
    // The items side by side that are bytes, up to the first whose reply broke off.
    std::size_t count = 1;
    const auto joins = [](const typename Queue::Item& item) {
        return detail::is_bytes(item.step) && !(item.response && item.response->write_error_);
    };
    while (count < queue.waiting() && joins(queue.waiting_at(count))) {
        ++count;
    }
    auto written = [this, connection](const boost::system::error_code& error, std::size_t bytes) {
        guarded(*connection->socket, nullptr, [&] { settle_written(connection, error, bytes); });
    };
    if (count == 1) {
        auto& item = queue.waiting_at(0);
        const auto bytes = bytes_to_send(item);
        item.sending = bytes.size();
        queue.begin_write(1);
        boost::asio::async_write(*connection->socket, bytes, std::move(written));
        return;
    }
    // One gather write, each item from its own buffer.
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        auto& item = queue.waiting_at(index);
        buffers.push_back(bytes_to_send(item));
        item.sending = buffers.back().size();
    }
    queue.begin_write(count);
    boost::asio::async_write(*connection->socket, buffers, std::move(written));
}

template <class Socket>
boost::asio::const_buffer ServerBase<Socket>::bytes_to_send(typename Queue::Item& item) {
    if (item.response) {
        note_status(*item.response);
    }
    if (item.response && item.response->head_only_) {
        // A reply to HEAD: what its GET handler wrote past the head is dropped unsent.
        detail::keep_head_only(item.response->buffer, item.response->head_scan_);
    }
    return detail::bytes_of(item);
}

template <class Socket>
void ServerBase<Socket>::note_status(Response& response) {
    if (access_log && response.bytes_sent_ == 0 && response.status_ == 0) {
        const auto bytes = response.buffer.data();
        response.status_ =
            detail::status_of_reply({static_cast<const char*>(bytes.data()), bytes.size()});
    }
}

template <class Socket>
void ServerBase<Socket>::settle_written(const std::shared_ptr<Connection>& connection,
                                        const boost::system::error_code& error,
                                        std::size_t written) {
    auto& queue = connection->replies;
    bool whole_so_far = true;
    for (std::size_t count = queue.end_write(); count > 0; --count) {
        auto item = queue.take_front();
        const bool whole = whole_so_far && (!error || written >= item.sending);
        const std::size_t sent = whole ? item.sending : whole_so_far ? written : 0;
        if (item.response) {
            item.response->buffer.consume(sent);
            item.response->bytes_sent_ += sent;
        }
        written -= sent;
        if (whole_so_far && !whole) {
            // The first item that did not go out whole fails, as it would have alone.
            fail_connection(*connection, item.response.get(), error);
        }
        whole_so_far = whole;
        settle(connection, item, whole ? boost::system::error_code() : error);
    }
    write_replies(connection);
}

template <class Socket>
void ServerBase<Socket>::settle_alone(const std::shared_ptr<Connection>& connection,
                                      const boost::system::error_code& outcome) {
    auto& queue = connection->replies;
    queue.end_write();
    auto item = queue.take_front();
    settle(connection, item, outcome);
    write_replies(connection);
}

template <class Socket>
void ServerBase<Socket>::settle(const std::shared_ptr<Connection>& connection,
                                typename Queue::Item& item,
                                const boost::system::error_code& error) {
    switch (item.step) {
        case detail::ReplyStep::bytes:
        case detail::ReplyStep::file:
            finish_send(item.response, item.done, error);
            return;
        case detail::ReplyStep::reply:
            finish_reply(connection, item, error);
            return;
        case detail::ReplyStep::interim:
            item.done(error);
            return;
        case detail::ReplyStep::then:
            return;
    }
}

template <class Socket>
void ServerBase<Socket>::fail_connection(Connection& connection, Response* response,
                                         const boost::system::error_code& error) {
    // The peer broke the connection, but its socket may never report so again: a later write
    // would wait for the reply's deadline. So it closes, and the reply's later writes fail with
    // this error at once.
    if (detail::is_open(*connection.socket)) {
        if (response) {
            response->write_error_ = error;
        }
        detail::close_at_once(*connection.socket);
    }
}

}  // namespace Vantor
