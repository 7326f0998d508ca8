#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include <boost/asio/read_until.hpp>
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

inline std::size_t find_head_end(const boost::asio::streambuf& buffer) {
    const auto data = buffer.data();
    return find_head_end(static_cast<const char*>(data.data()), data.size());
}

/// Completion condition for reading a request head: done at the first "\r\n\r\n", or once
/// `limit` bytes are buffered without one, so that a head that never ends cannot grow the
/// buffer for ever. The reader tells the two apart with `head_complete`.
class HeadDelimiter {
  public:
    HeadDelimiter(const boost::asio::streambuf& buffer, std::size_t limit)
        : buffer_(&buffer), limit_(limit) {}

    template <class Iterator>
    std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
        // The buffer's bytes are contiguous, so they are searched as plain memory.
        const auto length = static_cast<std::size_t>(end - begin);
        if (length > 0) {
            if (const std::size_t head = find_head_end(&*begin, length)) {
                return {begin + static_cast<std::ptrdiff_t>(head), true};
            }
        }
        if (buffer_->size() >= limit_) {
            return {end, true};
        }
        // The delimiter may straddle this read and the next: search its last three bytes again.
        return {length > 3 ? end - 3 : begin, false};
    }

  private:
    const boost::asio::streambuf* buffer_;
    std::size_t limit_;
};

/// Whether the first `count` bytes of `buffer` are one complete head of at most `limit` bytes.
inline bool head_complete(const boost::asio::streambuf& buffer, std::size_t count,
                          std::size_t limit) {
    const auto data = buffer.data();
    return count >= 4 && count <= limit && count <= data.size() &&
           std::memcmp(static_cast<const char*>(data.data()) + count - 4, "\r\n\r\n", 4) == 0;
}

}  // namespace Vantor::detail

namespace boost::asio {
template <>
struct is_match_condition<Vantor::detail::HeadDelimiter> : std::true_type {};
}  // namespace boost::asio
