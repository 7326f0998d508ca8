#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include <vantor/header_map.hpp>
#include <vantor/request.hpp>
#include <vantor/route_pattern.hpp>
#include <vantor/websocket_connection.hpp>

namespace Vantor {

/// The server's answer to one opening handshake, decided before anything is sent.
struct WebSocketHandshake {
    /// The subprotocols the client offers in "Sec-WebSocket-Protocol", in its order.
    std::vector<std::string> offered_subprotocols;
    /// The one answered; empty for none. Preset to the first of the endpoint's `subprotocols`
    /// that the client offers.
    std::string subprotocol;
    /// 101 accepts. Any other status refuses the handshake with a reply of that status,
    /// `headers` and `body`, and the connection ends after it.
    unsigned status = 101;
    /// Header fields of a refusal (say "WWW-Authenticate"); Content-Length and Connection are
    /// added. Of the 101 as well (say "Set-Cookie"), but for those the handshake sets itself
    /// (Upgrade, Connection, Sec-WebSocket-*). Neither names a server unless these do.
    HeaderMap headers;
    /// The body of a refusal.
    std::string body;

    /// Refuses with `refusal_status` and `refusal_body`.
    void refuse(unsigned refusal_status, std::string refusal_body = {}) {
        status = refusal_status;
        body = std::move(refusal_body);
    }
};

/// What serves the WebSocket connections of one route. Every handler is optional; those of one
/// connection run one at a time on its executor, and must not block it.
struct WebSocketEndpoint {
    /// The handle to a connection that every handler gets.
    using Connection = std::shared_ptr<WebSocketConnection>;

    /// The subprotocols served, preferred first.
    std::vector<std::string> subprotocols;
    /// Decides the handshake: may refuse it or choose another subprotocol. The request's
    /// `route_match` holds the route's captures.
    std::function<void(const std::shared_ptr<Request>&, WebSocketHandshake&)> on_handshake;
    /// The connection is open: the 101 has been sent.
    std::function<void(const Connection&, const std::shared_ptr<Request>&)> on_open;
    /// One whole message, reassembled from its fragments and decompressed; text is valid UTF-8.
    std::function<void(const Connection&, WebSocketMessage, std::string payload)> on_message;
    /// Called once for every connection that opened, last: the code of the close frame the peer
    /// sent or the server sent for a fault (1002, 1007, 1009, ...), or 1006 when the connection
    /// ended without one, and its reason.
    std::function<void(const Connection&, std::uint16_t code, const std::string& reason)> on_close;
    /// A failure: of the handshake (the connection then never opens: neither `on_open` nor
    /// `on_close` follows), of the connection, or a message refused (too big, invalid).
    std::function<void(const Connection&, const boost::system::error_code&)> on_error;
};

/// The WebSocket routes: `websockets[pattern] = endpoint`. As for `resources`, a pattern must
/// match the whole target, query included, and routes are tried in the byte order of their
/// texts.
using WebSocketEndpoints = std::map<RoutePattern, WebSocketEndpoint>;

/// The endpoint whose pattern matches the request's path, with the route's captures put into
/// `request.route_match`; null when none does.
inline const WebSocketEndpoint* find_websocket_endpoint(const WebSocketEndpoints& endpoints,
                                                        Request& request) {
    std::smatch match;
    for (const auto& [pattern, endpoint] : endpoints) {
        if (pattern.matches(request.path, match)) {
            request.route_match.swap(match);
            return &endpoint;
        }
    }
    return nullptr;
}

}  // namespace Vantor
