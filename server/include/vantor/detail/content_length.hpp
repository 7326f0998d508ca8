#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vantor/header_map.hpp>

namespace Vantor::detail {

/// A "Content-Length" value: decimal digits, optionally surrounded by spaces or tabs, within
/// 2^64 - 1. Anything else is refused, since every byte after a body starts the next request
/// and a lenient reading would let one request hide another.
inline std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) {
        value.remove_prefix(1);
    }
    while (!value.empty() && blank(value.back())) {
        value.remove_suffix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        number = number * 10 + digit;
    }
    return number;
}

/// The body length that the request's fields declare.
struct DeclaredLength {
    bool valid = true;         // false: malformed, or several fields that disagree
    std::uint64_t length = 0;  // 0 when no field is present
    bool present = false;
};

inline DeclaredLength declared_content_length(const HeaderMap& headers) {
    DeclaredLength declared;
    const auto fields = headers.equal_range("Content-Length");
    for (auto field = fields.first; field != fields.second; ++field) {
        const auto length = parse_content_length(field->second);
        if (!length || (declared.present && *length != declared.length)) {
            declared.valid = false;
            return declared;
        }
        declared.length = *length;
        declared.present = true;
    }
    return declared;
}

}  // namespace Vantor::detail
