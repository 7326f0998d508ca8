#pragma once
// What a server needs to hand its WebSocket requests over, without Beast: the registry of
// connections, the test for an upgrade request, and the declaration of `serve_websocket`, which
// <vantor/websocket.hpp> defines.

#include <chrono>
#include <memory>

#include <vantor/detail/connection_registry.hpp>
#include <vantor/detail/websocket_upgrade.hpp>
#include <vantor/request.hpp>
#include <vantor/websocket_config.hpp>
#include <vantor/websocket_connection.hpp>
#include <vantor/websocket_endpoint.hpp>

namespace Vantor {

/// The WebSocket connections of one server, so that a stop reaches each of them.
using WebSocketRegistry = detail::ConnectionRegistry<WebSocketConnection>;

/// Whether `request` asks to become a WebSocket: a GET with "Upgrade: websocket" and
/// "Connection: upgrade". Whether it is a valid handshake is left to `serve_websocket`, which
/// answers an invalid one with 400 (426 for an unsupported version).
inline bool is_websocket_request(const Request& request) {
    return detail::is_websocket_upgrade(request);
}

/// Serves `endpoint` on `socket`, on which the head of the upgrade request `request` has been
/// read; its `input_buffer` holds what came after the head. The handshake is decided, then
/// answered with the 101 or the refusal, then the connection is served until it closes. The
/// connection is listed in `registry` (if any) while it lives. `endpoint` and `config` must
/// outlive the connection: a server keeps them until its last connection is gone. The
/// socket's executor must run the connection's steps one at a time: a strand wherever several
/// threads run its I/O context. Defined in <vantor/websocket.hpp>.
template <class Socket>
void serve_websocket(std::shared_ptr<Socket> socket, std::shared_ptr<Request> request,
                     const WebSocketEndpoint& endpoint, const WebSocketConfig& config,
                     const std::shared_ptr<WebSocketRegistry>& registry = nullptr);

/// For a server that stops: closes every connection listed in `registry` with 1001, each
/// ended at once if its close handshake has not completed within `timeout`. The registry's
/// `notify_when_empty` tells when the last is gone.
inline void close_websockets_for_stop(const WebSocketRegistry& registry,
                                      std::chrono::steady_clock::duration timeout) {
    for (const auto& connection : registry.snapshot()) {
        connection->close_for_stop(timeout);
    }
}

}  // namespace Vantor
