#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>

#include <vantor/request.hpp>

namespace Vantor::detail {

/// Takes lines off the front of a request's buffer. A line ends at a line feed, which is
/// consumed; a carriage return before it stays as the line's last byte. When the bytes run out
/// before a line feed, the line is what was left.
class LineReader {
  public:
    explicit LineReader(boost::asio::streambuf& buffer) : buffer_(buffer) {}

    std::string_view next() {
        const auto data = buffer_.data();
        const char* first = static_cast<const char*>(data.data());
        const void* feed = data.size() ? std::memchr(first, '\n', data.size()) : nullptr;
        const std::size_t length =
            feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - first) : data.size();
        // The view stays valid: consuming only moves the read position, it frees nothing.
        buffer_.consume(feed ? length + 1 : length);
        return {first, length};
    }

  private:
    boost::asio::streambuf& buffer_;
};

/// Reads the request line and the header lines into `request`. Returns false when the request
/// line is rejected.
inline bool parse_request_head(Request& request) {
    LineReader lines(request.input_buffer);

    const std::string_view line = lines.next();
    const std::size_t n = line.size();
    if (n == 0) {
        return false;
    }
    const std::size_t a = line.find(' ');
    if (a == std::string_view::npos || a + 1 >= n) {
        return false;
    }
    const std::size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) {
        return false;
    }
    request.method.assign(line.substr(0, a));
    request.path.assign(line.substr(a + 1, b - a - 1));
    if (b + 1 >= n) {
        return false;
    }
    const std::size_t c = line.find('/', b + 1);
    if (c == std::string_view::npos || line.substr(b + 1, c - b - 1) != "HTTP") {
        return false;
    }
    // The line's last byte (normally the carriage return) is not part of the version.
    request.version.assign(c + 1 < n - 1 ? line.substr(c + 1, n - 1 - (c + 1)) : "");

    for (;;) {
        const std::string_view header = lines.next();
        const std::size_t m = header.size();
        const std::size_t d = header.find(':');
        // The blank line (a lone carriage return), like any line without a colon, ends the head.
        if (m == 0 || d == std::string_view::npos) {
            return true;
        }
        if (d + 1 < m) {
            const std::size_t v = d + 1 + (header[d + 1] == ' ' ? 1 : 0);
            if (v < m) {
                request.headers.emplace(header.substr(0, d), header.substr(v, m - 1 - v));
            }
        }
    }
}

}  // namespace Vantor::detail
