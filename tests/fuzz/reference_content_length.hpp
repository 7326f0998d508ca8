#pragma once

// The accepted "Content-Length" syntax written out a second way, to check the server's parser
// against: decimal digits, optionally surrounded by spaces and tabs, at most 2^64 - 1.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantor_fuzz {

inline std::optional<std::uint64_t> reference_content_length(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view digits = value.substr(first, value.find_last_not_of(" \t") + 1 - first);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // Range by comparing the text, not by arithmetic, so that overflow handling differs.
    const auto significant = digits.find_first_not_of('0');
    digits = significant == std::string_view::npos ? "0" : digits.substr(significant);
    constexpr std::string_view largest = "18446744073709551615";
    if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    for (const char digit : digits) {
        number = number * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    return number;
}

}  // namespace vantor_fuzz
