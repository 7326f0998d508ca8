#pragma once

// Replies and handlers that the framework tests share. Every reply is fully delimited, so a
// client can read exactly one and know what comes next on the connection.

#include <string>

#include <vantor/server.hpp>

namespace vantor_test {

/// A complete reply whose body is `body`.
inline std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// A handler that answers every request with `ok(body)`.
template <class ServerType = Vantor::Server>
typename ServerType::ResourceHandler answer(const std::string& body) {
    return [reply = ok(body)](const auto& response, const auto&) { *response << reply; };
}

/// What `echo` answers to a request: its method, path and whole body, as received.
inline std::string echoed(const std::string& method, const std::string& path,
                          const std::string& body) {
    return ok(method + " " + path + " " + body);
}

/// A handler that answers with what it received, so that framing faults show in the reply.
template <class ServerType = Vantor::Server>
typename ServerType::ResourceHandler echo() {
    return [](const auto& response, const auto& request) {
        *response << echoed(request->method, request->path, request->body.read_all());
    };
}

}  // namespace vantor_test
