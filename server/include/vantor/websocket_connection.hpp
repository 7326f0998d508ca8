#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <vantor/request.hpp>

namespace Vantor {

/// What a WebSocket message holds: UTF-8 text or bytes.
enum class WebSocketMessage { text, binary };

/// One open WebSocket connection, as its endpoint's handlers see it. Every member is safe from
/// any thread; the handlers of one connection run one at a time, never two at once.
class WebSocketConnection {
  public:
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;
    virtual ~WebSocketConnection() = default;

    /// Queues `payload` as one message after every message queued before it; true when it is
    /// queued. False, with nothing queued, once the connection closes or is closing, and when
    /// what is queued and not yet written would exceed `WebSocketConfig::max_queued_bytes`.
    /// Back-pressure is the caller's to handle because only the caller knows whether a
    /// message may be dropped (a progress update), must wait (a file in pieces), or means the
    /// peer is too slow to keep (`close(1008)`); `buffered_amount` tells how far behind it is.
    virtual bool send(std::string payload, WebSocketMessage kind = WebSocketMessage::text) = 0;

    /// Sends a close frame with `code` and `reason` (at most 123 bytes) after the messages
    /// queued before it, then ends the connection when the peer answers it, or when
    /// `WebSocketConfig::handshake_timeout` has passed. Later calls do nothing.
    virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;

    /// The bytes queued by `send` and not yet written.
    virtual std::size_t buffered_amount() const = 0;

    /// For a server that stops: closes with 1001 ("going away") after the message being
    /// written, dropping those queued behind it, and ends the connection at once if the close
    /// handshake has not completed within `timeout`. From the call on, `send` refuses; the peer's
    /// messages are no longer read but for the one under way, which reaches `on_message` only if
    /// it arrives before the close goes out, and the close handshake discards the rest.
    virtual void close_for_stop(std::chrono::steady_clock::duration timeout) = 0;

    /// The handshake request: headers, path, and in `route_match` the captures of the route.
    const std::shared_ptr<Request>& request() const noexcept { return request_; }

    /// The subprotocol chosen in the handshake; empty when none was.
    const std::string& subprotocol() const noexcept { return subprotocol_; }

  protected:
    /// For the session that serves the connection of the handshake request `request`.
    explicit WebSocketConnection(std::shared_ptr<Request> request) : request_(std::move(request)) {}

    /// The handshake request.
    std::shared_ptr<Request> request_;
    /// Set once, before the connection is opened.
    std::string subprotocol_;
};

}  // namespace Vantor
