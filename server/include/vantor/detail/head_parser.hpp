#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>

#include <vantor/detail/request_pool.hpp>
#include <vantor/detail/token.hpp>
#include <vantor/request.hpp>

namespace Vantor::detail {

/// Takes lines off the front of a request's buffer. A line ends at a line feed, which is
/// consumed; a carriage return right before it is dropped with it, and no other byte is. When
/// the bytes run out before a line feed, the line is what was left.
class LineReader {
  public:
    explicit LineReader(boost::asio::streambuf& buffer) : buffer_(buffer) {}

    std::string_view next() {
        const auto data = buffer_.data();
        const char* first = static_cast<const char*>(data.data());
        const void* feed = data.size() ? std::memchr(first, '\n', data.size()) : nullptr;
        if (!feed) {
            buffer_.consume(data.size());
            return {first, data.size()};
        }
        std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - first);
        // The view stays valid: consuming only moves the read position, it frees nothing.
        buffer_.consume(length + 1);
        if (length > 0 && first[length - 1] == '\r') {
            --length;
        }
        return {first, length};
    }

  private:
    boost::asio::streambuf& buffer_;
};

/// A carriage return that does not end a line: readers differ on whether it ends one.
inline bool has_stray_carriage_return(std::string_view line) {
    return !line.empty() && std::memchr(line.data(), '\r', line.size()) != nullptr;
}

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

/// What parsing made of a request head.
enum class HeadOutcome {
    accepted,
    /// Not a request line this server reads: the connection is closed without a word.
    request_line_rejected,
    /// A line that a peer in front could read otherwise (a stray carriage return, a field line
    /// without a colon or with a name that is no token, a folded line): what such a peer took
    /// for a head or a body may differ from this server's reading, so the request is refused
    /// as a protocol error.
    malformed,
};

/// Reads the request line and the header lines into `request`, up to and including the blank
/// line that ends the head.
inline HeadOutcome parse_head_lines(Request& request) {
    LineReader lines(request.input_buffer);

    const std::string_view line = lines.next();
    if (has_stray_carriage_return(line)) {
        return HeadOutcome::malformed;
    }
    const std::size_t line_size = line.size();
    if (line_size == 0) {
        return HeadOutcome::request_line_rejected;
    }
    const std::size_t method_end = line.find(' ');
    if (method_end == std::string_view::npos || method_end + 1 >= line_size) {
        return HeadOutcome::request_line_rejected;
    }
    const std::size_t target_end = line.find(' ', method_end + 1);
    if (target_end == std::string_view::npos) {
        return HeadOutcome::request_line_rejected;
    }
    request.method.assign(line.substr(0, method_end));
    request.path.assign(line.substr(method_end + 1, target_end - method_end - 1));
    if (target_end + 1 >= line_size) {
        return HeadOutcome::request_line_rejected;
    }
    const std::size_t protocol_end = line.find('/', target_end + 1);
    if (protocol_end == std::string_view::npos ||
        line.substr(target_end + 1, protocol_end - target_end - 1) != "HTTP") {
        return HeadOutcome::request_line_rejected;
    }
    request.version.assign(line.substr(protocol_end + 1));

    for (;;) {
        const std::string_view header = lines.next();
        if (header.empty()) {
            return HeadOutcome::accepted;  // the blank line, or the end of the bytes
        }
        const std::size_t colon = header.find(':');
        // A line that starts with a blank continues the previous field (obsolete folding);
        // one with a blank before its colon names another field than it seems to.
        if (colon == std::string_view::npos || !is_token(header.substr(0, colon)) ||
            has_stray_carriage_return(header)) {
            return HeadOutcome::malformed;
        }
        // One space after the colon is skipped; every other byte of the value is kept.
        std::size_t value_start = colon + 1;
        if (value_start < header.size() && header[value_start] == ' ') {
            ++value_start;
        }
        add_field(request.headers, header.substr(0, colon), header.substr(value_start));
    }
}

/// Reads the head into `request`; false when it is not accepted.
inline bool parse_request_head(Request& request) {
    return parse_head_lines(request) == HeadOutcome::accepted;
}

}  // namespace Vantor::detail
