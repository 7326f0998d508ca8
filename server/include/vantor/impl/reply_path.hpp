#pragma once

// The reply path: the handler writes its reply; its release, and each `send`, queue it on the
// connection in request order; once a reply is out, the connection either carries the next
// request or ends.

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/in_step.hpp>
#include <vantor/detail/request_pool.hpp>
#include <vantor/detail/response_recycler.hpp>
#include <vantor/error.hpp>

namespace Vantor {

/// Runs when the last handle to a response goes, on whichever thread let go of it: queues the
/// rest of the reply. The connection outlives it: the handle's block, which holds it, keeps the
/// connection.
template <class Socket>
class ServerBase<Socket>::ReleaseAction {
  public:
    ReleaseAction(ServerBase* server, std::shared_ptr<Request> request, Connection* connection)
        : server_(server), request_(std::move(request)), connection_(connection) {}

    void operator()(Response* released) noexcept {
        try {
            server_->queue_reply(released, std::move(request_), *connection_);
        } catch (...) {
            // Out of memory: the response is gone and the reply's deadline closes the connection.
        }
    }

    const std::shared_ptr<Request>& request() const { return request_; }
    Connection* connection() const { return connection_; }

  private:
    ServerBase* server_;
    std::shared_ptr<Request> request_;
    Connection* connection_;
};

template <class Socket>
void ServerBase<Socket>::invoke_handler(const std::shared_ptr<Connection>& connection,
                                        const std::shared_ptr<Request>& request,
                                        const ResourceHandler& handler) {
    connection->enter(detail::Phase::sending_reply);
    auto& recycler = connection->responses;
    auto response = Recycler::share(recycler.take(connection->socket).release(),
                                    ReleaseAction(this, request, connection.get()),
                                    std::shared_ptr<Recycler>(connection, &recycler));
    response->head_only_ = detail::RequestStorage::facts(*request).head_only;
    if (access_log) {
        response->started_ = std::chrono::steady_clock::now();
    }
    try {
        handler(response, request);
    } catch (const std::exception&) {
        // What the handler wrote before it failed is still sent, but it is not known to be a
        // whole reply: the connection ends after it, so that the client neither waits for the
        // rest nor takes the next reply for this one.
        response->close_after_reply = true;
        report(request, detail::reported_code(Error::handler_failed));
    } catch (...) {
        // An exception of unknown kind: nothing can be said of the reply, so drop it, once the
        // replies before it have gone.
        response->dropped_ = true;
        after_replies(connection,
                      [this, connection, request] { drop(*connection->socket, request); });
    }
    if (response.use_count() > 1) {
        // The handler keeps its response: the replies queued before it do not wait for it.
        write_replies(connection);
    }
}

template <class Socket>
void ServerBase<Socket>::queue_reply(Response* released, std::shared_ptr<Request> request,
                                     Connection& connection) {
    // From here the framework holds the response until its reply is written; then it serves
    // the connection's next reply.
    auto owner = connection.shared_from_this();
    auto response =
        Recycler::keep_until_written(released, std::shared_ptr<Recycler>(owner, &owner->responses));
    auto& socket = *released->socket;
    detail::run_in_step(
        socket.get_executor(), [this, response = std::move(response), request = std::move(request),
                                connection = std::move(owner)]() mutable {
            if (connection->streamed.active && connection->reader.request() == request) {
                // Replied before the body's end: the rest is not read, and the connection cannot
                // carry another request.
                connection->streamed.replied = true;
                response->close_after_reply = true;
            }
            const bool reader_goes_on = next_request_goes_ahead(*response, *request, *connection);
            auto& reply = connection->replies.add(detail::ReplyStep::reply);
            reply.response = std::move(response);
            reply.reader_waits = !reader_goes_on;
            if (!reader_goes_on) {
                reply.request = std::move(request);
                write_replies(connection);
                return;
            }
            // The next request is here already: its reply may join this one in one write.
            reply.request = request;
            guarded(*connection->socket, request, [&] { read_request(connection); });
        });
}

template <class Socket>
bool ServerBase<Socket>::next_request_goes_ahead(const Response& response, const Request& request,
                                                 Connection& connection) {
    // Few enough that the steps serving them from one read stay shallow, and that a batch
    // holds little memory.
    constexpr std::size_t most_waiting = 15;
    constexpr std::size_t most_waiting_bytes = 64 * 1024;
    const auto& queue = connection.replies;
    if (connection.buffered() == 0 || queue.writing() || queue.failure_told || response.dropped_ ||
        response.write_error_ || response.close_after_reply || !detail::is_open(*response.socket) ||
        stopping() || !keeps_connection(request)) {
        return false;
    }
    std::size_t bytes = 0;
    const std::size_t waiting = queue.replies_waiting(bytes);
    return waiting < most_waiting && bytes + response.buffer.size() <= most_waiting_bytes &&
           connection.reader.head_at_hand();
}

template <class Socket>
void ServerBase<Socket>::send(const std::shared_ptr<Response>& response,
                              const SendCallback& callback) {
    typename Queue::Item send;
    send.step = detail::ReplyStep::bytes;
    send.response = response;
    send.done = callback;
    queue_send(std::move(send));
}

template <class Socket>
void ServerBase<Socket>::queue_send(typename Queue::Item send) {
    if (const auto* h2 = std::get_deleter<Http2Release>(send.response)) {
        // A response of an HTTP/2 stream: its connection frames the bytes.
        h2->connection()->queue_send(std::move(send), h2->stream_id());
        return;
    }
    const auto executor = send.response->socket->get_executor();
    const auto* release = std::get_deleter<ReleaseAction>(send.response);
    if (!release) {
        // Not a response this server made: no connection orders it, and it cannot be sent.
        boost::asio::post(executor, [this, send = std::move(send)] {
            finish_send(send.response, send.done, boost::asio::error::operation_not_supported);
        });
        return;
    }
    if (send.response->head_only_) {
        // A reply to HEAD sends no file either.
        send.step = detail::ReplyStep::bytes;
    }
    // Queued on the connection's executor, also when called from a handler's thread.
    auto connection = release->connection()->shared_from_this();
    detail::run_in_step(
        executor, [this, connection = std::move(connection), send = std::move(send)]() mutable {
            if (config.send_idle_timeout != 0) {
                // Each send renews the reply's deadline.
                connection->enter(detail::Phase::streaming_reply);
            }
            connection->replies.push(std::move(send));
            write_replies(connection);
        });
}

template <class Socket>
void ServerBase<Socket>::finish_send(const std::shared_ptr<Response>& response,
                                     const SendCallback& callback,
                                     const boost::system::error_code& error) {
    if (!callback) {
        return;
    }
    try {
        callback(error);
    } catch (...) {
        response->dropped_ = true;
        const auto* release = std::get_deleter<ReleaseAction>(response);
        drop(*response->socket, release ? release->request() : nullptr);
    }
}

template <class Socket>
void ServerBase<Socket>::finish_reply(const std::shared_ptr<Connection>& connection,
                                      const typename Queue::Item& reply,
                                      const boost::system::error_code& error) {
    auto& queue = connection->replies;
    const auto& response = *reply.response;
    if (access_log) {
        log_access(*reply.request, response, error);
    }
    if (response.dropped_ || queue.failure_told || (!reply.reader_waits && !error)) {
        return;
    }
    // A reply with nothing left to write "succeeds" even on a socket a timeout has closed.
    const boost::system::error_code failure = error || detail::is_open(*response.socket)
                                                  ? error
                                                  : detail::reported_after_close(Error::timeout);
    if (failure) {
        // The first reply that did not go out whole fails; nothing after it is reported.
        queue.failure_told = true;
        report(reply.request, failure);
        return;
    }
    // A stop lets the connection serve what had begun to arrive when it came, not more.
    if (response.close_after_reply || !keeps_connection(*reply.request) ||
        (stopping() && !connection->next_request_came_before_stop())) {
        close_gracefully(connection);
        return;
    }
    read_request(connection);
}

template <class Socket>
void ServerBase<Socket>::log_access(const Request& request, const Response& response,
                                    const boost::system::error_code& error) noexcept {
    log_access(request, response.status_, response.bytes_sent_, response.started_, error);
}

template <class Socket>
void ServerBase<Socket>::log_access(const Request& request, unsigned status,
                                    std::uint64_t bytes_sent,
                                    std::chrono::steady_clock::time_point started,
                                    const boost::system::error_code& error) noexcept {
    AccessRecord record;
    record.method = request.method;
    record.target = request.path;
    record.version = request.version;
    record.status = status;
    record.bytes_sent = bytes_sent;
    record.duration = std::chrono::steady_clock::now() - started;
    record.remote_address = request.remote_address;
    record.remote_port = request.remote_port;
    record.error = error;
    try {
        access_log(record);
    } catch (...) {
        // A log that fails must not take the connection with it.
    }
}

template <class Socket>
bool ServerBase<Socket>::keeps_connection(const Request& request) {
    return detail::RequestStorage::facts(request).keeps_connection;
}

}  // namespace Vantor
