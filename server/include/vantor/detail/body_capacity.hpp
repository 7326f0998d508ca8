#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace Vantor::detail {

// How far a body's buffer grows when it must hold `needed` bytes and its `capacity` falls
// short. Doubling copies a long body only a few times; but while the buffer moves, the old
// copy and the new are both held, so a buffer that doubles up to its body's end holds up to
// half as much again as the body at that moment.

/// `a + b`, or the largest size when that does not fit.
inline std::size_t saturated_sum(std::size_t a, std::uint64_t b) {
    constexpr auto largest = std::numeric_limits<std::size_t>::max();
    return b > largest - a ? largest : a + static_cast<std::size_t>(b);
}

inline std::size_t doubled_capacity(std::size_t capacity, std::size_t needed) {
    constexpr auto largest = std::numeric_limits<std::size_t>::max();
    return std::max(needed, capacity > largest / 2 ? largest : 2 * capacity);
}

/// For a body whose buffer ends at `end` bytes (a declared length): once doubling reaches an
/// eighth of the end, room for all of it is made at once, so the move holds at most an eighth
/// more than the body, and the buffer ends at the body's size.
inline std::size_t capacity_for_length(std::size_t capacity, std::size_t needed, std::size_t end) {
    const std::size_t doubled = doubled_capacity(capacity, needed);
    return doubled >= end / 8 ? std::max(end, needed) : doubled;
}

/// For a chunked body, whose end is known only once it comes: doubling, but never beyond
/// `most`, the largest the buffer may need.
inline std::size_t capacity_for_chunks(std::size_t capacity, std::size_t needed, std::size_t most) {
    return std::max(needed, std::min(doubled_capacity(capacity, needed), most));
}

}  // namespace Vantor::detail
