#pragma once
// The WebSocket route table a server holds, without Beast: what serves a route is installed by
// <vantor/websocket.hpp> when a route is set, so that only the files that set routes include
// Beast, and setting one without that header does not compile.

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <vantor/request.hpp>
#include <vantor/route_pattern.hpp>
#include <vantor/websocket_config.hpp>
#include <vantor/websocket_connection.hpp>
#include <vantor/websocket_endpoint.hpp>
#include <vantor/websocket_serving.hpp>

namespace Vantor {

template <class Socket>
class ServerBase;

namespace detail {

template <class>
inline constexpr bool always_false = false;

/// Serves a route's connections over `Socket`; <vantor/websocket.hpp> defines it. A route set
/// where that header is not included names this one, and fails to compile with the message
/// below rather than leave the route unserved.
template <class Socket, class = void>
struct WebSocketService {
    static_assert(always_false<Socket>,
                  "setting a WebSocket route needs #include <vantor/websocket.hpp>");
};

}  // namespace detail

/// A server's WebSocket routes: `server.websockets["^/chat$"] = endpoint;`. A request for a
/// WebSocket whose path a route matches is served by that route's endpoint, and reaches neither
/// `upgrade_hook` nor `resources`. As for `resources`, a pattern must match the whole target,
/// query included, and routes are tried in the byte order of their texts. Set the routes before
/// `start`, in a file that includes <vantor/websocket.hpp>.
template <class Socket>
class WebSocketRoutes {
  public:
    /// The endpoint of the route `pattern`, made empty if there is none yet.
    WebSocketEndpoint& operator[](const RoutePattern& pattern) {
        serve_ = &detail::WebSocketService<Socket>::serve;
        return endpoints_[pattern];
    }

    /// The routes, in the order they are tried.
    const WebSocketEndpoints& endpoints() const noexcept { return endpoints_; }
    /// Whether there is no route.
    bool empty() const noexcept { return endpoints_.empty(); }
    /// The open connections of every route, for a broadcast say; safe from any thread.
    std::vector<std::shared_ptr<WebSocketConnection>> connections() const {
        return registry_->snapshot();
    }

  private:
    /// The server that holds the routes serves them.
    friend class ServerBase<Socket>;

    /// Serves `endpoint` on `socket` and keeps `held` until the connection has ended.
    using Serve = std::shared_ptr<WebSocketConnection> (*)(
        std::shared_ptr<Socket> socket, std::shared_ptr<Request> request,
        const WebSocketEndpoint& endpoint, const WebSocketConfig& config,
        const std::shared_ptr<WebSocketRegistry>& registry, std::shared_ptr<void> held);

    WebSocketEndpoints endpoints_;
    Serve serve_ = nullptr;
    std::shared_ptr<WebSocketRegistry> registry_ = std::make_shared<WebSocketRegistry>();
};

}  // namespace Vantor
