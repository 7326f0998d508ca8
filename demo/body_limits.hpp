#pragma once

#include <cstddef>

namespace demo {

/// The largest request body the program takes in; a request that declares more is dropped
/// before any of its body is read. Room for real uploads to the echo resource, but a bound on
/// what one client can make the program hold.
constexpr std::size_t max_body_size = 64 * 1024 * 1024;

/// The most memory request bodies may hold at once, across every connection: four of the
/// largest uploads go through together, and more wait their turn rather than take the
/// machine's memory.
constexpr std::size_t max_body_memory = 256 * 1024 * 1024;

/// The largest body the JSON resource parses. The parsed tree takes many times the text's size,
/// and no document this resource reads comes near it.
constexpr std::size_t max_json_body_size = 1024 * 1024;

}  // namespace demo
