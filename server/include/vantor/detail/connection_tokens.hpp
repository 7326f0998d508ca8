#pragma once

#include <cstddef>
#include <string_view>

#include <vantor/header_map.hpp>

namespace Vantor::detail {

/// Whether a "Connection" field value, a comma-separated list of tokens, holds the token
/// "close": in any letter case, with blanks or tabs around it, anywhere in the list.
inline bool lists_close_token(std::string_view value) {
    constexpr std::string_view optional_whitespace = " \t";
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view token = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);

        const std::size_t first = token.find_first_not_of(optional_whitespace);
        if (first == std::string_view::npos) {
            continue;
        }
        token = token.substr(first, token.find_last_not_of(optional_whitespace) - first + 1);
        if (equals_ignoring_case(token, "close")) {
            return true;
        }
    }
    return false;
}

}  // namespace Vantor::detail
