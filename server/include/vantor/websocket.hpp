#pragma once
// WebSocket endpoints (RFC 6455, with permessage-deflate of RFC 7692) on Boost.Beast. Include
// this header only where WebSocket is wanted: it is the one part of the framework that
// includes Beast's WebSocket implementation. Where a server's `websockets` routes are set, it
// installs what serves them.

#include <chrono>
#include <memory>
#include <utility>

#if defined(VANTOR_WEBSOCKET_COMPILED)
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#if defined(VANTOR_HTTPS_COMPILED)
#include <boost/asio/ssl/stream.hpp>
#endif
#endif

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
        const std::shared_ptr<WebSocketRegistry>& registry, std::shared_ptr<void> held);
};

// Out of the class, so that an extern declaration below keeps Beast's session from being
// compiled again in every file that includes this header.
template <class Socket>
std::shared_ptr<WebSocketConnection> WebSocketService<Socket, void>::serve(
    std::shared_ptr<Socket> socket, std::shared_ptr<Request> request,
    const WebSocketEndpoint& endpoint, const WebSocketConfig& config,
    const std::shared_ptr<WebSocketRegistry>& registry, std::shared_ptr<void> held) {
    auto session = std::make_shared<WebSocketSession<Socket>>(std::move(socket), std::move(request),
                                                              endpoint, config, std::move(held));
    session->start(registry);
    return session;
}

#if defined(VANTOR_WEBSOCKET_COMPILED)
// Built once in the framework's vantor_websocket_compiled library, which defines the macro,
// and over TLS too where it links the compiled HTTPS server.
extern template struct WebSocketService<boost::asio::ip::tcp::socket, void>;
extern template struct WebSocketService<boost::asio::local::stream_protocol::socket, void>;
#if defined(VANTOR_HTTPS_COMPILED)
extern template struct WebSocketService<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>,
                                        void>;
#endif
#endif

}  // namespace detail

template <class Socket>
void serve_websocket(std::shared_ptr<Socket> socket, std::shared_ptr<Request> request,
                     const WebSocketEndpoint& endpoint, const WebSocketConfig& config,
                     const std::shared_ptr<WebSocketRegistry>& registry) {
    detail::WebSocketService<Socket>::serve(std::move(socket), std::move(request), endpoint, config,
                                            registry, nullptr);
}

}  // namespace Vantor
