#pragma once

#include <cstddef>
#include <cstring>

#include <boost/asio/streambuf.hpp>

namespace Vantor::detail {

/// Length of the head at the front of `data`, up to and including the first "\r\n\r\n",
/// or 0 when `data` holds no complete head.
inline std::size_t find_head_end(const char* data, std::size_t length) {
    for (std::size_t at = 0; length >= 4 && at <= length - 4; ++at) {
        const void* cr = std::memchr(data + at, '\r', length - 3 - at);
        if (!cr) {
            break;
        }
        at = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
        if (std::memcmp(data + at, "\r\n\r\n", 4) == 0) {
            return at + 4;
        }
    }
    return 0;
}

template <class Allocator>
std::size_t find_head_end(const boost::asio::basic_streambuf<Allocator>& buffer) {
    const auto data = buffer.data();
    return find_head_end(static_cast<const char*>(data.data()), data.size());
}

}  // namespace Vantor::detail
