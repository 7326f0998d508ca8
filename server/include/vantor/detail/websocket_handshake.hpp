#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <vantor/detail/websocket_upgrade.hpp>
#include <vantor/header_map.hpp>
#include <vantor/request.hpp>
#include <vantor/websocket_endpoint.hpp>

namespace Vantor::detail {

inline std::vector<std::string> offered_subprotocols(const Request& request) {
    std::vector<std::string> offered;
    for_each_list_element(request.headers, "Sec-WebSocket-Protocol",
                          [&](std::string_view element) { offered.emplace_back(element); });
    return offered;
}

/// The handshake preset for `endpoint`: the first subprotocol it serves that the client offers.
inline WebSocketHandshake preset_handshake(const Request& request,
                                           const WebSocketEndpoint& endpoint) {
    WebSocketHandshake handshake;
    handshake.offered_subprotocols = offered_subprotocols(request);
    for (const auto& served : endpoint.subprotocols) {
        for (const auto& offered : handshake.offered_subprotocols) {
            if (served == offered) {
                handshake.subprotocol = served;
                return handshake;
            }
        }
    }
    return handshake;
}

/// The request as Beast's handshake reads it.
inline boost::beast::http::request<boost::beast::http::empty_body> beast_request_of(
    const Request& request) {
    boost::beast::http::request<boost::beast::http::empty_body> converted;
    converted.method_string(request.method);
    converted.target(request.path);
    converted.version(request.version == "1.0" ? 10 : 11);
    for (const auto& [name, value] : request.headers) {
        converted.insert(name, value);
    }
    return converted;
}

/// Whether the 101 may carry a field of the handshake's `headers`: not one that the handshake
/// itself sets, nor one that frames a body.
inline bool settable_on_101(std::string_view name) {
    constexpr std::string_view prefix = "Sec-WebSocket-";
    return !equals_ignoring_case(name, "Upgrade") && !equals_ignoring_case(name, "Connection") &&
           !equals_ignoring_case(name, "Content-Length") &&
           !equals_ignoring_case(name, "Transfer-Encoding") &&
           !(name.size() >= prefix.size() &&
             equals_ignoring_case(name.substr(0, prefix.size()), prefix));
}

/// `head` without its "Server" field: Beast adds one of its own to every 101 that has none,
/// and the framework's replies name no server.
inline std::string without_server_field(std::string_view head) {
    std::string kept;
    kept.reserve(head.size());
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        const auto line = head.substr(0, end == std::string_view::npos ? head.size() : end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos ||
            !equals_ignoring_case(line.substr(0, colon), "Server")) {
            kept.append(line.data(), line.size());
        }
        head.remove_prefix(line.size());
    }
    return kept;
}

/// The whole reply that refuses a handshake.
inline std::string refusal_reply(const WebSocketHandshake& handshake) {
    std::string reply = "HTTP/1.1 " + std::to_string(handshake.status) + ' ';
    const auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(handshake.status));
    reply.append(reason.data(), reason.size());
    reply += "\r\n";
    for (const auto& [name, value] : handshake.headers) {
        reply += name + ": " + value + "\r\n";
    }
    reply += "Content-Length: " + std::to_string(handshake.body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    reply += handshake.body;
    return reply;
}

}  // namespace Vantor::detail
