#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace Vantor::detail {

// How far a gathered body's buffer grows when it must hold `needed` bytes and its `capacity`
// falls short. The buffer is a vector: each move copies the bytes held into a new block, so for
// a moment both are held. What a move costs in memory is what is written: a vector's own
// doubling reserves room that costs nothing until the body's bytes reach it, while a vector
// sized at once is set to zero, and so held, all of it. So the buffer doubles, written only as
// far as the next read needs, except for a declared length, which it takes at once and exactly
// once the client has sent a share of it.

/// `a + b`, or the largest size when that does not fit.
inline std::size_t saturated_sum(std::size_t a, std::uint64_t b) {
    constexpr auto largest = std::numeric_limits<std::size_t>::max();
    return b > largest - a ? largest : a + static_cast<std::size_t>(b);
}

inline std::size_t doubled_capacity(std::size_t capacity, std::size_t needed) {
    constexpr auto largest = std::numeric_limits<std::size_t>::max();
    return std::max(needed, capacity > largest / 2 ? largest : 2 * capacity);
}

/// Of a declared length, the share that must have come before the buffer is sized for all of
/// it: a client that sends a head alone, or little more, gets no more than this many times what
/// it sent set aside.
inline constexpr std::size_t length_share = 32;

/// Whether a body of `end` bytes, of which `held` have come, is to be given all its room now.
inline bool sized_at_once(std::size_t held, std::size_t end) {
    return held >= end / length_share;
}

/// The first room a gathered body grows to: a read's and a sixteenth, so that the doublings
/// that follow miss the round sizes (powers of two) that bodies often have; a chunked body that
/// fills its buffer exactly would otherwise have it doubled for its closing chunk's read.
inline std::size_t first_body_capacity(std::size_t read) {
    return read + read / 16;
}

}  // namespace Vantor::detail
