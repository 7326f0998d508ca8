#pragma once

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <utility>

#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/content.hpp>
#include <vantor/detail/body_budget.hpp>
#include <vantor/detail/head_facts.hpp>
#include <vantor/detail/peer.hpp>
#include <vantor/detail/request_buffer.hpp>
#include <vantor/detail/socket_layer.hpp>
#include <vantor/header_map.hpp>

namespace Vantor {

template <class Socket>
class ServerBase;

namespace detail {
struct RequestStorage;
}  // namespace detail

/// One received request. Made for every request read from a connection and reached only
/// through shared pointers; it holds neither the socket nor the reply, so it may outlive both.
class Request {
  public:
    /// Learns the peer's address and port from `socket`, which it does not keep. A socket
    /// without a peer (not connected, or a Unix socket) leaves them empty and 0.
    template <class Socket, class = typename Socket::lowest_layer_type>
    explicit Request(Socket& socket) : Request(detail::peer_of(socket)) {}

// `body` only records where `input_buffer` lives, so binding it first is sound; GCC cannot see
// that through the derived-to-base conversion.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
    /// For a peer already known, so that a connection asks the system for it only once.
    explicit Request(const detail::Peer& peer)
        : body(input_buffer), remote_address(peer.address), remote_port(peer.port) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    /// As received, letter case kept.
    std::string method;
    /// The request target as received: not decoded, query included.
    std::string path;
    /// The text after "HTTP/" in the request line.
    std::string version;
    /// The body: exactly the bytes of the request's body, decoded if it came chunked, read from
    /// `input_buffer`.
    Content body;
    /// The header fields, names in any letter case, equal names in the order received.
    HeaderMap headers;
    /// Entry 0 is the whole path, then the capture groups of the route that matched.
    std::smatch route_match;
    /// The client's address as text (IPv4 dotted, or IPv6); empty over a Unix socket.
    std::string remote_address;
    /// The client's port; 0 over a Unix socket.
    std::uint16_t remote_port = 0;
    /// The bytes received for this request. For a handler they are the body that `body` reads;
    /// for the upgrade hook, everything that arrived after the head as well.
    detail::RequestBuffer input_buffer;

  private:
    friend struct detail::RequestStorage;
    // Match storage from an earlier use of this request, so that routing it again needs none.
    std::smatch spare_match_;
    // What the body's buffer holds of the server's memory for bodies, given back with it.
    detail::BodyAllowance body_allowance_;
    // What the head said of the body and the connection, decided as it was parsed.
    detail::HeadFacts facts_;
};

}  // namespace Vantor
