#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vantor/detail/token.hpp>
#include <vantor/header_map.hpp>

namespace Vantor::detail {

/// A field value of the shape `value *( ";" name "=" token-or-quoted-string )`, as Content-Type
/// and Content-Disposition have it, split apart. Parameter names keep their letter case; the
/// quoted ones lose their quotes.
struct ParameterizedValue {
    std::string value;
    std::vector<std::pair<std::string, std::string>> parameters;

    /// The parameter of `name` in any letter case, or none.
    const std::string* find(std::string_view name) const {
        for (const auto& [key, text] : parameters) {
            if (equals_ignoring_case(key, name)) {
                return &text;
            }
        }
        return nullptr;
    }
};

/// Reads a field value such as `form-data; name="a b"; filename=x.txt`. The leading value is a
/// token, or two joined by "/" (a media type). A quoted string takes `\"` and `\\` as escaped
/// bytes and any other backslash as itself, since browsers send Windows paths unescaped. None
/// for anything else, a parameter named twice included: two readers might pick different ones.
std::optional<ParameterizedValue> parse_parameterized(std::string_view text);

namespace parameters {

inline bool blank(char c) {
    return c == ' ' || c == '\t';
}

inline void skip_blanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && blank(text[at])) {
        ++at;
    }
}

inline std::string_view token_at(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && is_token_char(text[at])) {
        ++at;
    }
    return text.substr(start, at - start);
}

// The quoted string that starts at `at` (its opening quote), unquoted; none when unclosed.
inline std::optional<std::string> quoted_at(std::string_view text, std::size_t& at) {
    std::string unquoted;
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return unquoted;
        }
        if (c == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) {
            ++at;
        } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            return std::nullopt;
        }
        unquoted += text[at];
    }
    return std::nullopt;
}

// One `; name=value` after the leading value, `at` at the ";".
inline bool parameter_at(std::string_view text, std::size_t& at, ParameterizedValue& into) {
    ++at;
    skip_blanks(text, at);
    const std::string_view name = token_at(text, at);
    if (name.empty() || at >= text.size() || text[at] != '=' || into.find(name)) {
        return false;
    }
    ++at;
    std::string value;
    if (at < text.size() && text[at] == '"') {
        auto quoted = quoted_at(text, at);
        if (!quoted) {
            return false;
        }
        value = std::move(*quoted);
    } else {
        value = token_at(text, at);
        if (value.empty()) {
            return false;
        }
    }
    into.parameters.emplace_back(name, std::move(value));
    skip_blanks(text, at);
    return true;
}

}  // namespace parameters

inline std::optional<ParameterizedValue> parse_parameterized(std::string_view text) {
    using namespace parameters;
    std::size_t at = 0;
    skip_blanks(text, at);
    ParameterizedValue parsed;
    parsed.value = token_at(text, at);
    if (at < text.size() && text[at] == '/' && !parsed.value.empty()) {
        ++at;
        const std::string_view subtype = token_at(text, at);
        if (subtype.empty()) {
            return std::nullopt;
        }
        parsed.value.append("/").append(subtype);
    }
    if (parsed.value.empty()) {
        return std::nullopt;
    }
    skip_blanks(text, at);
    while (at < text.size()) {
        if (text[at] != ';' || !parameter_at(text, at, parsed)) {
            return std::nullopt;
        }
    }
    return parsed;
}

}  // namespace Vantor::detail
