#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace Vantor {

/// What the access log is told of one reply, once its last byte is written or its connection
/// failed (over HTTP/2, as its stream ends). The views are valid during the call only.
struct AccessRecord {
    /// The request's method, as received.
    std::string_view method;
    /// The request's target, as received, query included.
    std::string_view target;
    /// The text after "HTTP/" in the request line.
    std::string_view version;
    /// The status the reply's first line gives; 0 when what was sent began with none.
    unsigned status = 0;
    /// Every byte of the reply that was sent, head included. Over HTTP/2, the reply's bytes as
    /// the handler wrote them (its HTTP/1.1 head, not the compressed HEADERS).
    std::uint64_t bytes_sent = 0;
    /// From the call of the handler until the reply's end.
    std::chrono::steady_clock::duration duration{};
    /// The client's address, as in the request; empty over a Unix socket.
    std::string_view remote_address;
    /// The client's port; 0 over a Unix socket.
    std::uint16_t remote_port = 0;
    /// Empty when the whole reply went out; else why it did not.
    boost::system::error_code error;
};

/// Called once per reply with its record, on the connection's thread: keep it short, and
/// hand slow work (a disk, a network) to a thread of its own.
using AccessLog = std::function<void(const AccessRecord&)>;

namespace detail {

/// The status code a reply's first bytes give ("HTTP/1.1 200 ..."), or 0.
inline unsigned status_of_reply(std::string_view bytes) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (bytes.size() < 12 || bytes.compare(0, 5, "HTTP/") != 0 || bytes[8] != ' ' ||
        !digit(bytes[9]) || !digit(bytes[10]) || !digit(bytes[11])) {
        return 0;
    }
    return static_cast<unsigned>((bytes[9] - '0') * 100 + (bytes[10] - '0') * 10 +
                                 (bytes[11] - '0'));
}

}  // namespace detail

}  // namespace Vantor
