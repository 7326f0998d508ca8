#pragma once
// WebSocket endpoints (RFC 6455, with permessage-deflate of RFC 7692) on Boost.Beast. Include
// this header only where WebSocket is wanted: it is the one part of the framework that
// includes Beast's WebSocket implementation.

#include <chrono>
#include <memory>
#include <utility>

#include <vantor/detail/websocket_session.hpp>
#include <vantor/request.hpp>
#include <vantor/websocket_config.hpp>
#include <vantor/websocket_connection.hpp>
#include <vantor/websocket_endpoint.hpp>
#include <vantor/websocket_serving.hpp>

namespace Vantor {

template <class Socket>
void serve_websocket(std::shared_ptr<Socket> socket, std::shared_ptr<Request> request,
                     const WebSocketEndpoint& endpoint, const WebSocketConfig& config,
                     const std::shared_ptr<WebSocketRegistry>& registry) {
    std::make_shared<detail::WebSocketSession<Socket>>(std::move(socket), std::move(request),
                                                       endpoint, config)
        ->start(registry);
}

}  // namespace Vantor
