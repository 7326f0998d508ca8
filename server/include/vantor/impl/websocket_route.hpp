#pragma once

// A request for a WebSocket that a route of `websockets` serves: the connection is handed to
// that route's endpoint, and the server keeps its record of the connection until it ends.

#include <algorithm>
#include <chrono>
#include <memory>

#include <vantor/detail/connection_phase.hpp>
#include <vantor/websocket_serving.hpp>

namespace Vantor {

template <class Socket>
bool ServerBase<Socket>::route_websocket(const std::shared_ptr<Connection>& connection,
                                         const std::shared_ptr<Request>& request) {
    // Set only with a route: no route, nothing served, and no header looked at.
    if (!websockets.serve_ || !is_websocket_request(*request)) {
        return false;
    }
    const WebSocketEndpoint* endpoint = find_websocket_endpoint(websockets.endpoints_, *request);
    if (!endpoint) {
        return false;
    }
    // The frames the client sent behind its head are the connection's first bytes.
    connection->reader.hand_over_input(*request);
    after_replies(connection, [this, connection, request, endpoint] {
        connection->enter(detail::Phase::none);
        // The connection stays listed, so that a stop waits for it and it counts towards
        // `max_connections`, until the WebSocket has ended.
        const auto opened = websockets.serve_(connection->socket, request, *endpoint,
                                              config.websocket, websockets.registry_, connection);
        // A stop that began before the connection was listed did not find it.
        if (stopping()) {
            opened->close_for_stop(websocket_stop_grace());
        }
    });
    return true;
}

template <class Socket>
std::chrono::steady_clock::duration ServerBase<Socket>::websocket_stop_grace() const {
    const auto grace = detail::timeout_from_seconds(config.stop_timeout);
    if (grace == detail::Timeout::zero()) {
        // No limit to the stop: each close handshake is still bounded by the handshake timeout.
        return detail::Timeout::max();
    }
    // A little short of the stop's own deadline, at which the run ends: a connection cut off
    // then still has its end reported (on_close) first.
    return grace - std::min<detail::Timeout>(grace / 4, std::chrono::milliseconds(250));
}

}  // namespace Vantor
