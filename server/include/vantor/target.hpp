#pragma once

// Helpers for the request side: a request's path holds the target exactly as received, query
// and escapes included, and these take it apart.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vantor/detail/hex_digit.hpp>

namespace Vantor {

/// A request target split at its first `?`, neither part including it.
struct Target {
    /// Everything before the first `?`.
    std::string_view path;
    /// Everything after the first `?`; empty without one.
    std::string_view query;
};

/// Splits a target into path and query; the query is empty when there is no `?`. The views
/// point into `target`.
inline Target split_target(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) {
        return {target, {}};
    }
    return {target.substr(0, mark), target.substr(mark + 1)};
}

/// Decodes `%XX` escapes (and `+` as a space when asked, as forms encode it). Returns nullopt
/// when a `%` is not followed by two hex digits. Decoded bytes are returned as they are, `%00`
/// included; what they may contain is for the caller to judge.
inline std::optional<std::string> percent_decode(std::string_view text,
                                                 bool plus_as_space = false) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '%') {
            if (text.size() - at < 3) {
                return std::nullopt;
            }
            const int high = detail::hex_value(text[at + 1]);
            const int low = detail::hex_value(text[at + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            decoded.push_back(static_cast<char>(high * 16 + low));
            at += 2;
        } else if (c == '+' && plus_as_space) {
            decoded.push_back(' ');
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

/// Parses `name=value&name=value` into decoded pairs, in order. A pair without `=` has an
/// empty value; empty pairs are skipped, and so is a pair with a malformed escape.
inline std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (pair.empty()) {
            continue;
        }
        const auto equals = pair.find('=');
        auto name = percent_decode(pair.substr(0, equals), true);
        auto value = percent_decode(
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        if (name && value) {
            pairs.emplace_back(std::move(*name), std::move(*value));
        }
    }
    return pairs;
}

}  // namespace Vantor
