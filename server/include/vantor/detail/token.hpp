#pragma once

#include <array>
#include <string_view>

namespace Vantor::detail {

/// The bytes a token is made of (RFC 9110, section 5.6.2): letters, digits and
/// "!#$%&'*+-.^_`|~". A table, since every field name of every request is checked against it.
inline constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = true;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        table[c] = true;
        table[c - 'a' + 'A'] = true;
    }
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

constexpr bool is_token_char(char c) {
    return token_chars[static_cast<unsigned char>(c)];
}

/// Whether `text` is a token: at least one byte, each a token character.
constexpr bool is_token(std::string_view text) {
    for (const char c : text) {
        if (!is_token_char(c)) {
            return false;
        }
    }
    return !text.empty();
}

}  // namespace Vantor::detail
