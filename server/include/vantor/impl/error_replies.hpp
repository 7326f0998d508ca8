#pragma once

// Error replies: with `config.send_error_replies` set, what the server refuses is answered with
// a status of its own, written through the reply path as a handler's reply would be, so that it
// keeps its place behind the replies queued before it.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <vantor/detail/error_reply.hpp>
#include <vantor/error.hpp>

namespace Vantor {

template <class Socket>
void ServerBase<Socket>::answer_refusal(const std::shared_ptr<Connection>& connection,
                                        detail::ReadOutcome refusal) {
    auto& reader = connection->reader;
    const auto request = reader.take_request();
    unsigned status = 400;
    if (refusal == detail::ReadOutcome::too_large) {
        // A head too large was never parsed; a body too large follows a parsed head.
        status = request->method.empty()
                     ? detail::oversized_head_status(reader.held(), config.max_head_size)
                     : 413;
        report(request, detail::reported_code(Error::too_large));
    } else if (refusal == detail::ReadOutcome::malformed) {
        report(request, detail::reported_code(Error::bad_request));
    }
    answer_error(connection, request, status);
}

template <class Socket>
void ServerBase<Socket>::answer_late_head(const std::shared_ptr<Connection>& connection) {
    const auto request = connection->reader.take_request();
    report(request, detail::reported_code(Error::timeout));
    answer_error(connection, request, 408);
}

template <class Socket>
bool ServerBase<Socket>::answer_unserved(const std::shared_ptr<Connection>& connection,
                                         const std::shared_ptr<Request>& request) {
    const unsigned status =
        detail::unserved_request_status(request->version, detail::RequestStorage::facts(*request));
    if (status == 0) {
        return false;
    }
    answer_error(connection, request, status);
    return true;
}

template <class Socket>
void ServerBase<Socket>::answer_error(const std::shared_ptr<Connection>& connection,
                                      const std::shared_ptr<Request>& request, unsigned status) {
    invoke_handler(connection, request,
                   [status](const std::shared_ptr<Response>& response,
                            const std::shared_ptr<Request>& refused) {
                       response->close_after_reply = true;
                       response->head_only_ = refused->method == "HEAD";
                       detail::write_error_reply(*response, status, true);
                   });
}

template <class Socket>
void ServerBase<Socket>::answer_unrouted(Response& response, const Request& request) {
    const std::string allow = allowed_methods(request);
    // A reply to HEAD has no body, though its length says how long the body would be.
    response.head_only_ = request.method == "HEAD";
    detail::write_error_reply(response, allow.empty() ? 404 : 405, !keeps_connection(request),
                              allow);
}

template <class Socket>
std::string ServerBase<Socket>::allowed_methods(const Request& request) const {
    std::vector<std::string> methods;
    const std::size_t matched = routed_length(request.path);
    for (const auto& [pattern, handlers] : resources) {
        if (!handlers.empty() && pattern.matches(request.path, matched)) {
            for (const auto& handler : handlers) {
                methods.push_back(handler.first);
            }
        }
    }
    const auto has = [&methods](const char* method) {
        return std::find(methods.begin(), methods.end(), method) != methods.end();
    };
    if (config.head_from_get && has("GET") && !has("HEAD")) {
        methods.emplace_back("HEAD");
    }
    std::sort(methods.begin(), methods.end());
    methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
    std::string allow;
    for (const auto& method : methods) {
        allow += allow.empty() ? "" : ", ";
        allow += method;
    }
    return allow;
}

}  // namespace Vantor
