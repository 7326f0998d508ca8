#pragma once

// Streamed routes: the handler runs once the head is in and reads the body as it comes, one read
// of the socket for each piece it asks for, so that the client sends no faster than the handler
// takes. The reader frames and decodes as for a gathered body; these steps hand out its pieces
// and keep the body's deadline, its interim reply and its errors.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/body_reader.hpp>
#include <vantor/detail/body_pieces.hpp>
#include <vantor/detail/head_facts.hpp>
#include <vantor/error.hpp>

namespace Vantor {

/// The body of a request a streamed route serves over HTTP/1.1, read from the socket as the
/// handler asks. All of it runs on the connection's executor.
template <class Socket>
class ServerBase<Socket>::StreamedBody : public detail::BodyPieces,
                                         public std::enable_shared_from_this<StreamedBody> {
  public:
    StreamedBody(ServerBase& server, const std::shared_ptr<Connection>& connection,
                 std::shared_ptr<Request> request, bool complete)
        // A read hands out all that is held: the reader's reads bring at most a piece.
        : BodyPieces(std::move(request), static_cast<std::size_t>(-1)),
          server_(server),
          connection_(connection),
          executor_(connection->socket->get_executor()) {
        complete_ = complete;
    }

    void read(ReadCallback callback) override {
        boost::asio::post(
            executor_, [self = this->shared_from_this(), callback = std::move(callback)]() mutable {
                self->next_piece(std::move(callback));
            });
    }

  private:
    void next_piece(ReadCallback callback) {
        const auto connection = connection_.lock();
        // Once the reply is out or on its way, the rest of the body is no longer read.
        if (answer(callback, !connection || connection->streamed.replied)) {
            return;
        }
        if (std::exchange(asked_for_body_, true) || !server_.config.send_continue ||
            !detail::expects_continue(request_->headers, request_->version)) {
            read_socket(connection);
            return;
        }
        ask_for_body(connection);
    }

    /// The client holds its body back until told to send it: the first read tells it.
    void ask_for_body(const std::shared_ptr<Connection>& connection) {
        connection->replies.add(detail::ReplyStep::interim).done =
            [self = this->shared_from_this(), connection](const boost::system::error_code& error) {
                if (error) {
                    self->fail(error);
                    return;
                }
                self->read_socket(connection);
            };
        server_.write_replies(connection);
    }

    void read_socket(const std::shared_ptr<Connection>& connection) {
        auto& reader = connection->reader;
        if (connection->timed_out()) {
            fail(detail::reported_code(Error::timeout));
            return;
        }
        if (!reader.make_room(server_.body_budget_.get())) {
            server_.wait_for_body_memory(
                connection, [self = this->shared_from_this(), connection](const auto& error) {
                    if (error) {
                        self->fail(error);
                        return;
                    }
                    self->read_socket(connection);
                });
            return;
        }
        connection->streamed.read_pending = true;
        connection->socket->async_read_some(
            reader.body_space(), [self = this->shared_from_this(), connection](
                                     const boost::system::error_code& error, std::size_t count) {
                self->server_.guarded(*connection->socket, self->request_,
                                      [&] { self->on_read(connection, error, count); });
            });
    }

    void on_read(const std::shared_ptr<Connection>& connection,
                 const boost::system::error_code& error, std::size_t count) {
        auto& streamed = connection->streamed;
        connection->count_received(count);
        streamed.read_pending = false;
        const auto outcome = connection->reader.body_received(count);
        if (error) {
            fail(connection->timed_out() ? detail::reported_code(Error::timeout) : error);
        } else if (outcome == detail::ReadOutcome::complete) {
            end_of_body(*connection);
        } else if (outcome != detail::ReadOutcome::needs_body) {
            refuse_body(*connection, outcome);
        }
        if (std::exchange(streamed.close_after_read, false)) {
            // The reply went out while this read was pending.
            close_gracefully(connection);
        }
        if (callback_) {
            // Bytes that only framed chunks decode to nothing: the read goes on.
            next_piece(std::exchange(callback_, nullptr));
        }
    }

    /// Every byte of the body is in: the connection may carry a next request after the reply,
    /// which has a deadline of its own from here.
    void end_of_body(Connection& connection) {
        complete_ = true;
        connection.streamed.active = false;
        connection.reader.take_request();
        if (!connection.streamed.replied) {
            connection.enter(detail::Phase::sending_reply);
        }
    }

    /// A body too large ends the connection at once, as a gathered one does; a malformed one
    /// ends it after the handler's reply.
    void refuse_body(Connection& connection, detail::ReadOutcome outcome) {
        if (outcome == detail::ReadOutcome::too_large) {
            detail::close_at_once(*connection.socket);
            fail(detail::reported_code(Error::too_large));
            return;
        }
        fail(detail::reported_code(Error::bad_request));
    }

    void fail(const boost::system::error_code& error) {
        failure_ = error;
        if (callback_) {
            tell(std::exchange(callback_, nullptr), error);
        }
        server_.report(request_, error);
    }

    void callback_failed() noexcept override {
        if (const auto connection = connection_.lock()) {
            server_.drop(*connection->socket, request_);
        }
    }

    ServerBase& server_;
    const std::weak_ptr<Connection> connection_;
    const boost::asio::any_io_executor executor_;
    bool asked_for_body_ = false;
};

/// A body received whole before its handler runs, handed out in pieces through the same reader:
/// how a streamed route is served where its body is gathered (over HTTP/2).
template <class Socket>
class ServerBase<Socket>::HeldBody : public BodyReader,
                                     public std::enable_shared_from_this<HeldBody> {
  public:
    HeldBody(std::shared_ptr<Request> request, boost::asio::any_io_executor executor,
             std::size_t piece)
        : request_(std::move(request)),
          executor_(std::move(executor)),
          piece_(std::max<std::size_t>(piece, 1)) {}

    void read(ReadCallback callback) override {
        boost::asio::post(executor_,
                          [self = this->shared_from_this(), callback = std::move(callback)] {
                              auto& buffer = self->request_->input_buffer;
                              const auto data = buffer.data();
                              const std::size_t size = std::min(data.size(), self->piece_);
                              try {
                                  callback({}, {static_cast<const char*>(data.data()), size});
                              } catch (...) {
                                  // Nothing here to fail but the handler's own stream, which its
                                  // reply settles.
                              }
                              buffer.consume(size);
                          });
    }

  private:
    const std::shared_ptr<Request> request_;
    const boost::asio::any_io_executor executor_;
    const std::size_t piece_;
};

template <class Socket>
std::uint64_t ServerBase<Socket>::choose_route(Connection& connection, Request& request) {
    if (streamed_resources.empty() && route_limits.empty()) {
        return config.max_content_length;  // Neither is in use: nothing to match.
    }
    if (!streamed_resources.empty() && request.headers.find("Upgrade") == request.headers.end()) {
        connection.streamed.handler =
            match_route(streamed_resources, request, request.method, routed_length(request.path));
    }
    const RouteLimits* limits = limits_for(request);
    if (!limits) {
        return config.max_content_length;
    }
    if (limits->content_timeout) {
        connection.set_content_timeout(detail::timeout_from_seconds(*limits->content_timeout));
    }
    return limits->max_content_length.value_or(config.max_content_length);
}

template <class Socket>
const RouteLimits* ServerBase<Socket>::limits_for(const Request& request) const {
    if (route_limits.empty()) {
        return nullptr;
    }
    const std::size_t matched = routed_length(request.path);
    for (const auto& [pattern, route] : route_limits) {
        if (pattern.matches(request.path, matched)) {
            return &route;
        }
    }
    return nullptr;
}

template <class Socket>
void ServerBase<Socket>::serve_streamed(const std::shared_ptr<Connection>& connection,
                                        detail::ReadOutcome outcome) {
    const StreamedHandler& handler = *connection->streamed.handler;
    auto& reader = connection->reader;
    const bool complete = outcome == detail::ReadOutcome::complete;
    // The reader keeps a body still coming until its end.
    const auto request = complete ? reader.take_request() : reader.request();
    reader.stream_body(config.streamed_read_ahead);
    connection->streamed.active = !complete;
    auto body = std::make_shared<StreamedBody>(*this, connection, request, complete);
    invoke_handler(connection, request,
                   [&handler, &body](const std::shared_ptr<Response>& response,
                                     const std::shared_ptr<Request>& served) {
                       handler(response, served, std::move(body));
                   });
}

template <class Socket>
void ServerBase<Socket>::hold_streamed_routes() {
    held_streamed_.clear();
    for (const auto& [pattern, methods] : streamed_resources) {
        auto& held = held_streamed_[pattern];
        for (const auto& route : methods) {
            // A reference into the table, which stays as it is while the server runs.
            const StreamedHandler& handler = route.second;
            held[route.first] = [this, &handler](const std::shared_ptr<Response>& response,
                                                 const std::shared_ptr<Request>& request) {
                handler(response, request,
                        std::make_shared<HeldBody>(request, response->socket->get_executor(),
                                                   config.streamed_read_ahead));
            };
        }
    }
}

template <class Socket>
template <class Handler>
const Handler* ServerBase<Socket>::match_route(
    const std::map<RoutePattern, std::map<std::string, Handler>>& routes, Request& request,
    const std::string& method, std::size_t matched) {
    for (const auto& [pattern, methods] : routes) {
        const auto handler = methods.find(method);
        if (handler == methods.end()) {
            continue;
        }
        auto& match = detail::RequestStorage::spare_match(request);
        if (pattern.matches(request.path, matched, match)) {
            request.route_match.swap(match);
            return &handler->second;
        }
    }
    return nullptr;
}

}  // namespace Vantor
