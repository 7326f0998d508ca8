#pragma once
// WebSocket endpoints (RFC 6455, with permessage-deflate of RFC 7692) on Boost.Beast. Include
// this header only where WebSocket is wanted: it is the one part of the framework that
// includes Beast's WebSocket implementation. Where a server's `websockets` routes are set, it
// installs what serves them.

#include <chrono>
#include <memory>
#include <utility>

#include <vantor/detail/websocket_session.hpp>
#include <vantor/request.hpp>
#include <vantor/websocket_config.hpp>
#include <vantor/websocket_connection.hpp>
#include <vantor/websocket_endpoint.hpp>
#include <vantor/websocket_routes.hpp>
#include <vantor/websocket_serving.hpp>

namespace Vantor {

namespace detail {

template <class Socket>
struct WebSocketService<Socket, void> {
    static std::shared_ptr<WebSocketConnection> serve(
        std::shared_ptr<Socket> socket, std::shared_ptr<Request> request,
        const WebSocketEndpoint& endpoint, const WebSocketConfig& config,
        const std::shared_ptr<WebSocketRegistry>& registry, std::shared_ptr<void> held) {
        auto session = std::make_shared<WebSocketSession<Socket>>(
            std::move(socket), std::move(request), endpoint, config, std::move(held));
        session->start(registry);
        return session;
    }
};

}  // namespace detail

template <class Socket>
void serve_websocket(std::shared_ptr<Socket> socket, std::shared_ptr<Request> request,
                     const WebSocketEndpoint& endpoint, const WebSocketConfig& config,
                     const std::shared_ptr<WebSocketRegistry>& registry) {
    detail::WebSocketService<Socket>::serve(std::move(socket), std::move(request), endpoint, config,
                                            registry, nullptr);
}

}  // namespace Vantor
