#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace Vantor::detail {

/// Where a body of a declared length lies in what a connection has received.
struct BodyFraming {
    /// In the request's buffer once its head is parsed: the body bytes at hand.
    std::size_t body_end = 0;
    /// Body bytes still to be read from the connection.
    std::uint64_t missing = 0;
    /// Offset, counted from the head's first byte, at which the next request begins; while
    /// bytes are missing that is the end of what has been received.
    std::size_t next_request = 0;
};

/// Frames a body of `declared` bytes behind a head of `head_length` bytes, when `received`
/// bytes have come from the head's first byte on. Needs `head_length <= received`.
inline BodyFraming frame_body(std::size_t head_length, std::uint64_t declared,
                              std::size_t received) {
    const std::size_t at_hand = received - head_length;
    const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(declared, at_hand));
    return {taken, declared - taken, head_length + taken};
}

}  // namespace Vantor::detail
