#pragma once

#include <cstddef>
#include <cstring>

#include <boost/asio/streambuf.hpp>

namespace Vantor::detail {

/// The most bytes a head's end spans: a line feed, then a blank line of a carriage return and
/// a line feed. A search that resumes where an earlier one found nothing must look again at
/// the bytes before that point that a terminator may have started in.
inline constexpr std::size_t head_end_overlap = 2;

/// Length of the head at the front of `data`, up to and including the first empty line after
/// the first line ("\n\n" or "\n\r\n", as the head parser reads lines), or 0 when `data` holds
/// no complete head.
inline std::size_t find_head_end(const char* data, std::size_t length) {
    const char* const end = data + length;
    for (const char* at = data; at < end;) {
        const char* feed = static_cast<const char*>(std::memchr(at, '\n', end - at));
        if (!feed || end - feed < 2) {
            return 0;
        }
        if (feed[1] == '\n') {
            return static_cast<std::size_t>(feed + 2 - data);
        }
        if (feed[1] == '\r') {
            if (end - feed < 3) {
                return 0;
            }
            if (feed[2] == '\n') {
                return static_cast<std::size_t>(feed + 3 - data);
            }
        }
        at = feed + 1;
    }
    return 0;
}

template <class Allocator>
std::size_t find_head_end(const boost::asio::basic_streambuf<Allocator>& buffer) {
    const auto data = buffer.data();
    return find_head_end(static_cast<const char*>(data.data()), data.size());
}

}  // namespace Vantor::detail
