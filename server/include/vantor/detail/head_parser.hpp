#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>

#include <vantor/detail/request_pool.hpp>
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

/// Adds a field to `headers`, in a field an earlier request left, when this thread kept one.
inline void add_field(HeaderMap& headers, std::string_view name, std::string_view value) {
    auto field = FieldCache::take();
    if (field.empty()) {
        headers.emplace(name, value);
        return;
    }
    field.key().assign(name.data(), name.size());
    field.mapped().assign(value.data(), value.size());
    headers.insert(std::move(field));
}

/// Reads the request line and the header lines into `request`. Returns false when the request
/// line is rejected.
inline bool parse_request_head(Request& request) {
    LineReader lines(request.input_buffer);

    const std::string_view line = lines.next();
    const std::size_t line_size = line.size();
    if (line_size == 0) {
        return false;
    }
    const std::size_t method_end = line.find(' ');
    if (method_end == std::string_view::npos || method_end + 1 >= line_size) {
        return false;
    }
    const std::size_t target_end = line.find(' ', method_end + 1);
    if (target_end == std::string_view::npos) {
        return false;
    }
    request.method.assign(line.substr(0, method_end));
    request.path.assign(line.substr(method_end + 1, target_end - method_end - 1));
    if (target_end + 1 >= line_size) {
        return false;
    }
    const std::size_t protocol_end = line.find('/', target_end + 1);
    if (protocol_end == std::string_view::npos ||
        line.substr(target_end + 1, protocol_end - target_end - 1) != "HTTP") {
        return false;
    }
    // The line's last byte (normally the carriage return) is not part of the version.
    const std::size_t version_start = protocol_end + 1;
    request.version.assign(version_start < line_size - 1
                               ? line.substr(version_start, line_size - 1 - version_start)
                               : "");

    for (;;) {
        const std::string_view header = lines.next();
        const std::size_t header_size = header.size();
        const std::size_t colon = header.find(':');
        // The blank line (a lone carriage return), like any line without a colon, ends the head.
        if (header_size == 0 || colon == std::string_view::npos) {
            return true;
        }
        if (colon + 1 < header_size) {
            const std::size_t value_start = colon + 1 + (header[colon + 1] == ' ' ? 1 : 0);
            if (value_start < header_size) {
                // The line's last byte (normally the carriage return) is not part of the value.
                add_field(request.headers, header.substr(0, colon),
                          header.substr(value_start, header_size - 1 - value_start));
            }
        }
    }
}

}  // namespace Vantor::detail
