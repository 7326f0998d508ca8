#pragma once

// The accepted chunked framing written out a second way, to check the server's decoder
// against: the whole input at once, line by line, where the decoder goes byte by byte.
//
//   chunk line    hexadecimal digits (below 2^63), then optionally blanks, ";" and an extension
//                 without control bytes but the tab; CRLF
//   chunk data    as many bytes as the size says; CRLF
//   last chunk    a chunk line of size 0, then trailer lines and an empty line
//   trailer line  a name without blanks or control bytes, ":", a value without control bytes
//                 but the tab; CRLF
//
// A limit counts the bytes of one chunk line, of the trailer lines together (not the final
// empty line), and the decoded bytes; a chunk whose size would go over the body limit is
// refused as soon as its line is complete. A fault within the bytes a limit allows is reported
// as malformed; the first byte past a limit, as too large.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vantor/detail/chunked_decoder.hpp>

namespace vantor_fuzz {

using Vantor::detail::ChunkedLimits;
using Vantor::detail::ChunkedStatus;

struct ReferenceChunked {
    ChunkedStatus status;
    std::string body;          // decoded so far; all of it when done
    std::size_t consumed = 0;  // when done: where the body ends
};

namespace reference {

constexpr auto npos = std::string_view::npos;

inline bool has_control(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

// Reads a whole chunk line (no CRLF) into `size`; false when it is not one.
inline bool chunk_line(std::string_view line, std::uint64_t& size) {
    const auto digits_end = line.find_first_not_of("0123456789abcdefABCDEF");
    std::string_view digits = line.substr(0, digits_end);
    if (digits.empty()) {
        return false;
    }
    if (digits_end != npos) {
        const auto rest = line.substr(digits_end);
        const auto semicolon = rest.find_first_not_of(" \t");
        if (semicolon == npos || rest[semicolon] != ';' || has_control(rest)) {
            return false;
        }
    }
    // Below 2^63, judged by the text: at most 16 significant digits, the first of 16 below 8.
    const auto significant = digits.find_first_not_of('0');
    digits = significant == npos ? std::string_view() : digits.substr(significant);
    if (digits.size() > 16 || (digits.size() == 16 && digits[0] > '7')) {
        return false;
    }
    size = 0;
    for (const char c : digits) {
        const std::string_view hex = "0123456789abcdef";
        const auto lower = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        size = size * 16 + hex.find(lower);
    }
    return true;
}

inline bool trailer_line(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == npos || colon == 0) {
        return false;
    }
    const auto name = line.substr(0, colon);
    return name.find_first_of(" \t") == npos && !has_control(name) &&
           !has_control(line.substr(colon + 1));
}

// Whether `start` can begin a line that `whole` accepts: some ending completes it.
template <class Whole>
bool line_prefix(std::string_view start, const char* completion, Whole whole) {
    if (start.empty() || whole(start) || whole(std::string(start) + completion)) {
        return true;
    }
    return start.back() == '\r' && whole(start.substr(0, start.size() - 1));
}

struct Line {
    enum { complete, partial, bad, over } kind;
    std::string_view text;  // without its CRLF, when complete
};

// The line at the front of `rest`, given that only `allowed` of its bytes (CRLF included) fit.
template <class Whole>
Line next_line(std::string_view rest, std::size_t allowed, const char* completion, Whole whole) {
    const auto window = rest.substr(0, allowed);
    const auto end = window.find("\r\n");
    if (end != npos) {
        return {whole(window.substr(0, end)) ? Line::complete : Line::bad, window.substr(0, end)};
    }
    if (!line_prefix(window, completion, whole)) {
        return {Line::bad, {}};
    }
    return {rest.size() > window.size() ? Line::over : Line::partial, {}};
}

// What a line that is not complete makes of the body.
inline ChunkedStatus verdict(const Line& line) {
    switch (line.kind) {
        case Line::bad:
            return ChunkedStatus::malformed;
        case Line::over:
            return ChunkedStatus::too_large;
        default:
            return ChunkedStatus::need_more;
    }
}

}  // namespace reference

inline ReferenceChunked reference_chunked(std::string_view input, const ChunkedLimits& limits) {
    using namespace reference;
    ReferenceChunked result{ChunkedStatus::need_more, {}, 0};
    const auto end_with = [&](ChunkedStatus status) {
        result.status = status;
        return result;
    };
    std::size_t at = 0;
    std::uint64_t declared = 0;
    for (;;) {
        std::uint64_t size = 0;
        const auto valid_size = [&size](std::string_view line) { return chunk_line(line, size); };
        const auto line = next_line(input.substr(at), limits.max_line, ";", valid_size);
        if (line.kind != Line::complete) {
            return end_with(verdict(line));
        }
        chunk_line(line.text, size);
        at += line.text.size() + 2;
        if (size == 0) {
            break;
        }
        if (limits.max_body != 0 && declared + size > limits.max_body) {
            return end_with(ChunkedStatus::too_large);
        }
        declared += size;
        const auto data = input.substr(at, size);
        result.body += data;
        at += data.size();
        if (data.size() < size) {
            return end_with(ChunkedStatus::need_more);
        }
        const auto crlf = input.substr(at, 2);
        if (std::string_view("\r\n").substr(0, crlf.size()) != crlf) {
            return end_with(ChunkedStatus::malformed);
        }
        if (crlf.size() < 2) {
            return end_with(ChunkedStatus::need_more);
        }
        at += 2;
    }

    std::size_t trailer_bytes = 0;
    for (;;) {
        const auto rest = input.substr(at);
        if (!rest.empty() && rest[0] == '\r') {
            if (rest.size() == 1) {
                return end_with(ChunkedStatus::need_more);
            }
            if (rest[1] != '\n') {
                return end_with(ChunkedStatus::malformed);
            }
            result.consumed = at + 2;
            return end_with(ChunkedStatus::done);
        }
        const auto line = next_line(rest, limits.max_trailers - trailer_bytes, ":", trailer_line);
        if (line.kind != Line::complete) {
            return end_with(verdict(line));
        }
        trailer_bytes += line.text.size() + 2;
        at += line.text.size() + 2;
    }
}

}  // namespace vantor_fuzz
