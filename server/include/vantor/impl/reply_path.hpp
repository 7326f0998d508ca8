#pragma once

// The reply path: the handler writes its reply, the reply is sent, and the connection either
// carries the next request or ends.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/connection_tokens.hpp>
#include <vantor/detail/head_delimiter.hpp>
#include <vantor/detail/in_step.hpp>
#include <vantor/detail/response_recycler.hpp>
#include <vantor/detail/transfer_coding.hpp>

namespace Vantor {

/// Runs when the last handle to a response goes, on whichever thread let go of it: sends the
/// reply, then lets `finish_reply` decide on the connection. The connection outlives it: the
/// handle's block, which holds it, keeps the connection.
template <class Socket>
class ServerBase<Socket>::ReleaseAction {
  public:
    ReleaseAction(ServerBase* server, std::shared_ptr<Request> request, Connection* connection)
        : server_(server), request_(std::move(request)), connection_(connection) {}

    void operator()(Response* released) noexcept {
        try {
            server_->release_reply(released, std::move(request_), *connection_);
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
    try {
        handler(response, request);
    } catch (const std::exception&) {
        // What the handler wrote before it failed is still sent, but it is not known to be a
        // whole reply: the connection ends after it, so that the client neither waits for the
        // rest nor takes the next reply for this one.
        response->close_after_reply = true;
        report(request,
               boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    } catch (...) {
        // An exception of unknown kind: nothing can be said of the reply, so drop it, once the
        // replies before it have gone.
        response->dropped_ = true;
        flush_held(connection, [this, connection, request] { drop(*connection->socket, request); });
    }
    if (response.use_count() > 1) {
        // The handler keeps its response: the replies held before it do not wait for it.
        flush_held(connection, [] {});
    }
}

template <class Socket>
void ServerBase<Socket>::release_reply(Response* released, std::shared_ptr<Request> request,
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
            if (may_hold(*response, *request, *connection)) {
                // The next request is here already: its reply may join this one. The connection
                // goes on as it would once this reply was written.
                connection->held.push_back({std::move(response), request});
                guarded(*connection->socket, request, [&] { read_request(connection); });
                return;
            }
            auto* const writing = connection.get();
            auto& reply = *response;
            write_on_executor(
                writing, reply,
                [this, response = std::move(response), request = std::move(request),
                 connection = std::move(connection)](const boost::system::error_code& error) {
                    finish_reply(response, request, connection, error);
                });
        });
}

template <class Socket>
bool ServerBase<Socket>::may_hold(const Response& response, const Request& request,
                                  Connection& connection) {
    // Few enough that the steps serving them from one read stay shallow, and that a batch
    // holds little memory.
    constexpr std::size_t most_held = 15;
    constexpr std::size_t most_held_bytes = 64 * 1024;
    if (connection.buffered() == 0 || connection.flushing || connection.broken ||
        connection.held.size() >= most_held || response.dropped_ || response.write_error_ ||
        response.close_after_reply || !detail::is_open(*response.socket) || stopping() ||
        !keeps_connection(request)) {
        return false;
    }
    std::size_t bytes = response.buffer.size();
    for (const auto& held : connection.held) {
        bytes += held.response->buffer.size();
    }
    return bytes <= most_held_bytes && detail::find_head_end(connection.input()) != 0;
}

template <class Socket>
template <class Step>
void ServerBase<Socket>::flush_held(const std::shared_ptr<Connection>& connection, Step&& step) {
    if (connection->held.empty() || connection->flushing) {
        step();
        return;
    }
    // Written under the deadline of a reply, as each would have been on its own.
    connection->enter(detail::Phase::sending_reply);
    connection->flushing = true;
    auto held = std::move(connection->held);
    connection->held.clear();
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(held.size());
    for (const auto& reply : held) {
        buffers.push_back(reply.response->buffer.data());
    }
    boost::asio::async_write(
        *connection->socket, buffers,
        [this, connection, held = std::move(held), step = std::forward<Step>(step)](
            const boost::system::error_code& error, std::size_t written) mutable {
            connection->flushing = false;
            const bool delivered = settle_held(*connection, held, error, written);
            auto after_flush = std::move(connection->after_flush);
            connection->after_flush = nullptr;
            if (delivered) {
                guarded(*connection->socket, nullptr, step);
            }
            if (after_flush) {
                after_flush();
            }
        });
}

template <class Socket>
bool ServerBase<Socket>::settle_held(Connection& connection,
                                     const std::vector<typename Connection::HeldReply>& held,
                                     const boost::system::error_code& error, std::size_t& written) {
    for (const auto& reply : held) {
        const std::size_t size = reply.response->buffer.size();
        if (error && written < size) {
            // The first reply that did not go out whole fails, as it would have alone; nothing
            // after it is reported.
            if (detail::is_open(*connection.socket)) {
                detail::close_at_once(*connection.socket);
            }
            connection.broken = true;
            report(reply.request, error);
            return false;
        }
        // Out whole: its response may serve a later reply.
        reply.response->buffer.consume(size);
        written -= size;
    }
    return true;
}

template <class Socket>
void ServerBase<Socket>::send(const std::shared_ptr<Response>& response,
                              const SendCallback& callback) {
    const auto* release = std::get_deleter<ReleaseAction>(response);
    write_buffered(release ? release->connection() : nullptr, *response,
                   [this, response, callback](const boost::system::error_code& error) {
                       finish_send(response, callback, error);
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
template <class Completion>
void ServerBase<Socket>::write_buffered(Connection* connection, Response& response,
                                        Completion&& completion) {
    // The write starts on the connection's executor, also when called from a handler's thread.
    detail::run_in_step(
        response.socket->get_executor(),
        [this, connection, &response, completion = std::forward<Completion>(completion)]() mutable {
            write_on_executor(connection, response, std::move(completion));
        });
}

template <class Socket>
template <class Completion>
void ServerBase<Socket>::write_on_executor(Connection* connection, Response& response,
                                           Completion&& completion) {
    if (connection && connection->flushing) {
        // Held replies before it are on their way: it follows them.
        connection->after_flush = [this, connection, &response,
                                   completion = std::forward<Completion>(completion)]() mutable {
            write_after_held(connection, response, std::move(completion));
        };
        return;
    }
    if (response.write_error_) {
        boost::asio::post(
            response.socket->get_executor(),
            [error = response.write_error_,
             completion = std::forward<Completion>(completion)]() mutable { completion(error); });
        return;
    }
    write_after_held(connection, response, std::forward<Completion>(completion));
}

template <class Socket>
template <class Completion>
void ServerBase<Socket>::write_after_held(Connection* connection, Response& response,
                                          Completion&& completion) {
    auto& socket = *response.socket;
    if (!connection || connection->held.empty()) {
        // Nothing waits before it: its buffer goes out on its own.
        boost::asio::async_write(
            socket, response.buffer.data(),
            [&response, completion = std::forward<Completion>(completion)](
                const boost::system::error_code& error, std::size_t written) mutable {
                completion(settle_write(response, error, written));
            });
        return;
    }
    // One gather write: the held replies, then this one, each from its own buffer.
    auto held = std::move(connection->held);
    connection->held.clear();
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(held.size() + 1);
    for (const auto& reply : held) {
        buffers.push_back(reply.response->buffer.data());
    }
    buffers.push_back(response.buffer.data());
    boost::asio::async_write(
        socket, buffers,
        [this, connection, &response, held = std::move(held),
         completion = std::forward<Completion>(completion)](const boost::system::error_code& error,
                                                            std::size_t written) mutable {
            if (!settle_held(*connection, held, error, written)) {
                response.write_error_ = error;
                completion(error);
                return;
            }
            completion(settle_write(response, error, written));
        });
}

template <class Socket>
const boost::system::error_code& ServerBase<Socket>::settle_write(
    Response& response, const boost::system::error_code& error, std::size_t written) {
    response.buffer.consume(written);
    if (error && detail::is_open(*response.socket)) {
        // The peer broke the connection, but its socket may never report so again: a later
        // write of the reply would wait for the reply's deadline. So close it, and fail later
        // writes with this error at once.
        response.write_error_ = error;
        detail::close_at_once(*response.socket);
    }
    return error;
}

template <class Socket>
void ServerBase<Socket>::finish_reply(const std::shared_ptr<Response>& response,
                                      const std::shared_ptr<Request>& request,
                                      const std::shared_ptr<Connection>& connection,
                                      const boost::system::error_code& error) {
    if (response->dropped_ || connection->broken) {
        return;
    }
    // A reply with nothing left to write "succeeds" even on a socket a timeout has closed.
    const boost::system::error_code failure =
        error || detail::is_open(*response->socket) ? error : boost::asio::error::bad_descriptor;
    if (failure) {
        report(request, failure);
        return;
    }
    // A stop lets the connection serve what had begun to arrive when it came, not more.
    if (response->close_after_reply || !keeps_connection(*request) ||
        (stopping() && !connection->next_request_came_before_stop())) {
        close_gracefully(connection);
        return;
    }
    read_request(connection);
}

template <class Socket>
bool ServerBase<Socket>::keeps_connection(const Request& request) {
    const auto connection = request.headers.equal_range("Connection");
    for (auto field = connection.first; field != connection.second; ++field) {
        if (detail::lists_close_token(field->second)) {
            return false;
        }
    }
    // A body whose codings do not end in chunked was not delimited; its bytes must not become
    // requests.
    if (detail::transfer_framing(request.headers) == detail::TransferFraming::unknown) {
        return false;
    }
    return request.version >= "1.1";
}

}  // namespace Vantor
