#pragma once

// The reply path: the handler writes its reply, the reply is sent, and the connection either
// carries the next request or ends.

#include <exception>
#include <memory>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/connection_tokens.hpp>
#include <vantor/detail/transfer_coding.hpp>

namespace Vantor {

/// Runs when the last handle to a response goes, on whichever thread let go of it: sends the
/// reply, then lets `finish_reply` decide on the connection.
template <class Socket>
class ServerBase<Socket>::ReleaseAction {
  public:
    ReleaseAction(ServerBase* server, std::shared_ptr<Request> request,
                  std::shared_ptr<Connection> connection)
        : server_(server), request_(std::move(request)), connection_(std::move(connection)) {}

    void operator()(Response* released) const noexcept {
        try {
            std::shared_ptr<Response> response(released);
            server_->write_buffered(
                response, [server = server_, response, request = request_,
                           connection = connection_](const boost::system::error_code& error) {
                    server->finish_reply(response, request, connection, error);
                });
        } catch (...) {
            // Out of memory: the response is gone and the reply's deadline closes the connection.
        }
    }

    const std::shared_ptr<Request>& request() const { return request_; }

  private:
    ServerBase* server_;
    std::shared_ptr<Request> request_;
    std::shared_ptr<Connection> connection_;
};

template <class Socket>
void ServerBase<Socket>::invoke_handler(const std::shared_ptr<Connection>& connection,
                                        const std::shared_ptr<Request>& request,
                                        const ResourceHandler& handler) {
    connection->arm_timeout(detail::timeout_from_seconds(config.content_timeout));
    std::shared_ptr<Response> response(new Response(connection->socket),
                                       ReleaseAction(this, request, connection));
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
        // An exception of unknown kind: nothing can be said of the reply, so drop it.
        response->dropped_ = true;
        drop(*connection->socket, request);
    }
}

template <class Socket>
void ServerBase<Socket>::send(const std::shared_ptr<Response>& response,
                              const SendCallback& callback) {
    write_buffered(response, [this, response, callback](const boost::system::error_code& error) {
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
    });
}

template <class Socket>
template <class Completion>
void ServerBase<Socket>::write_buffered(const std::shared_ptr<Response>& response,
                                        Completion&& completion) {
    // The write starts on the connection's strand, also when called from a handler's thread.
    // The write itself holds the response, so its buffer and socket outlive it.
    boost::asio::dispatch(
        response->socket->get_executor(),
        [response, completion = std::forward<Completion>(completion)]() mutable {
            auto& socket = *response->socket;
            if (response->write_error_) {
                boost::asio::post(
                    socket.get_executor(),
                    [error = response->write_error_, completion = std::move(completion)]() mutable {
                        completion(error);
                    });
                return;
            }
            auto& buffer = response->buffer;
            boost::asio::async_write(
                socket, buffer,
                [response = std::move(response), completion = std::move(completion)](
                    const boost::system::error_code& error, std::size_t) {
                    if (error && detail::is_open(*response->socket)) {
                        // The peer broke the connection, but its socket may never report so
                        // again: a later write of the reply would wait for the reply's
                        // deadline. So close it, and fail later writes with this error at once.
                        response->write_error_ = error;
                        detail::close_at_once(*response->socket);
                    }
                    completion(error);
                });
        });
}

template <class Socket>
void ServerBase<Socket>::finish_reply(const std::shared_ptr<Response>& response,
                                      const std::shared_ptr<Request>& request,
                                      const std::shared_ptr<Connection>& connection,
                                      const boost::system::error_code& error) {
    connection->cancel_timeout();
    if (response->dropped_) {
        return;
    }
    // A reply with nothing left to write "succeeds" even on a socket a timeout has closed.
    const boost::system::error_code failure =
        error || detail::is_open(*response->socket) ? error : boost::asio::error::bad_descriptor;
    if (failure) {
        report(request, failure);
        return;
    }
    if (response->close_after_reply || !keeps_connection(*request) || stopping()) {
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
    return request.version >= std::string("1.1");
}

}  // namespace Vantor
