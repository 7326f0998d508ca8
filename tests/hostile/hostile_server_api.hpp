#pragma once

// What the hostile test server and its tests agree on: its resources, the bytes they answer
// with, and how it names the errors it was told of.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/system/error_code.hpp>

namespace hostile {

// GET /info: the short reply that every probe of a working server expects.
inline const std::string info_request = "GET /info HTTP/1.1\r\n\r\n";
inline const std::string info_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// GET /work/<ms>: the reply a thread of the handler's own writes after <ms> milliseconds.
inline const std::string work_reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nWork done";

// GET /stream/<n> streams n bytes through `send` in pieces of this size, each after the last
// has left; GET /big/<n> writes all n into the response at once.
inline constexpr std::size_t stream_chunk = 128 * 1024;

/// Byte `index` of every /stream and /big body: not periodic in the chunk size, so a piece
/// that is lost, repeated or reordered shows.
inline char pattern_byte(std::uint64_t index) {
    return "0123456789abcdefghijklmnopqrstuv"[(index ^ (index >> 15) ^ (index >> 23)) & 31];
}

/// Bytes `offset` to `offset + count` of the pattern, made in runs of 32, fast enough under
/// the sanitizers for replies of many megabytes.
inline std::string pattern(std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t at = 0;
    while (at < count) {
        // Up to the next multiple of 2^15 the high bits stay put, so the bytes repeat every 32.
        const std::uint64_t index = offset + at;
        const std::uint64_t block_end = ((index >> 15) + 1) << 15;
        const auto stretch =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - at, block_end - index));
        char period[32];
        for (std::size_t j = 0; j < sizeof period; ++j) {
            period[j] = pattern_byte(index + j);
        }
        for (std::size_t done = 0; done < stretch; done += sizeof period) {
            std::memcpy(&bytes[at + done], period, std::min(sizeof period, stretch - done));
        }
        at += stretch;
    }
    return bytes;
}

inline std::string body_reply_head(std::uint64_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

/// The whole reply to GET /stream/<n> or GET /big/<n>.
inline std::string pattern_reply(std::uint64_t length) {
    return body_reply_head(length) + pattern(0, static_cast<std::size_t>(length));
}

/// How GET /errors names an error: "<category>:<value>", one line per error with its count.
inline std::string error_key(const boost::system::error_code& error) {
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

}  // namespace hostile
