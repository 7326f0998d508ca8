#pragma once

// The Range field of a request, read against the length of what is served: one byte range to
// send as 206, a 416, or nothing to honour, in which case the whole representation goes out as
// 200. Several ranges are answered with the whole representation too, which the protocol
// allows: one reply costs the client less than a multipart body it must take apart.

#include <cstdint>
#include <optional>
#include <string_view>

#include <vantor/detail/content_length.hpp>

namespace Vantor::detail {

/// What a Range field asks of a representation `size` bytes long.
struct ByteRangeRequest {
    enum class Kind {
        whole,          // no field, another unit, a malformed one, or several ranges: send 200
        partial,        // send [offset, offset + length) as 206
        unsatisfiable,  // no byte of it exists: send 416
    };
    Kind kind = Kind::whole;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

namespace byte_range_parsing {

inline std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace byte_range_parsing

/// Reads `field` (the Range field's value; empty when absent) for a representation of `size`
/// bytes. Only `bytes=first-last`, `bytes=first-` and `bytes=-suffix` are honoured, with the
/// last position clipped to the end; a position beyond 64 bits makes the field malformed. A
/// representation of no bytes is always sent whole.
inline ByteRangeRequest parse_byte_range(std::string_view field, std::uint64_t size) {
    using namespace byte_range_parsing;
    using Kind = ByteRangeRequest::Kind;
    field = trimmed(field);
    constexpr std::string_view unit = "bytes=";
    if (size == 0 || field.size() < unit.size()) {
        return {};
    }
    for (std::size_t at = 0; at < unit.size(); ++at) {
        // The unit is case-insensitive.
        const char c = field[at];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != unit[at]) {
            return {};
        }
    }
    const auto spec = trimmed(field.substr(unit.size()));
    const auto dash = spec.find('-');
    if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos) {
        return {};
    }
    const auto first_text = trimmed(spec.substr(0, dash));
    const auto last_text = trimmed(spec.substr(dash + 1));
    if (first_text.empty()) {
        const auto suffix = parse_content_length(last_text);
        if (!suffix) {
            return {};
        }
        if (*suffix == 0) {
            return {Kind::unsatisfiable};
        }
        const auto length = *suffix < size ? *suffix : size;
        return {Kind::partial, size - length, length};
    }
    const auto first = parse_content_length(first_text);
    const auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX)
                                        : parse_content_length(last_text);
    if (!first || !last || *last < *first) {
        return {};
    }
    if (*first >= size) {
        return {Kind::unsatisfiable};
    }
    const auto end = *last < size - 1 ? *last : size - 1;
    return {Kind::partial, *first, end - *first + 1};
}

}  // namespace Vantor::detail
