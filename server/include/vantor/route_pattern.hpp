#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace Vantor {

/// Key of the route table: a regular expression (ECMAScript) over the whole request path,
/// together with the text it was compiled from. Routes are ordered and identified by text.
class RoutePattern {
  public:
    /// Paths up to this length are matched by `regex` itself. The standard library's matcher
    /// recurses once per input byte, so longer paths go to an engine mode that does not.
    static constexpr std::size_t recursive_match_limit = 1024;

    /// Compiles `pattern_text`; a malformed expression throws std::regex_error.
    RoutePattern(std::string pattern_text);  // NOLINT: implicit, so that a text names a route
    /// As above, from a string literal.
    RoutePattern(const char* pattern_text)  // NOLINT: implicit, as above
        : RoutePattern(std::string(pattern_text)) {}

    /// Whether `path` matches the pattern from its first to its last byte; fills `match`.
    bool matches(const std::string& path, std::smatch& match) const {
        return matches(path, path.size(), match);
    }

    /// Whether the first `length` bytes of `path` match the pattern (the path of a target
    /// without its query); fills `match` over them.
    bool matches(const std::string& path, std::size_t length, std::smatch& match) const {
        const std::string_view matched(path.data(), length);
        const auto end = path.begin() + static_cast<std::ptrdiff_t>(length);
        // A plain text, alone or before a last group that takes the rest, is compared: every
        // path that does not fit is passed over without a regex run, and one that fits is
        // filled in where the match already lies over the request's storage. Only a match
        // storage never used on it (a new request's) leaves that to the regex, once.
        if (literal_) {
            if (!fits_literal(matched)) {
                return false;
            }
            if (retarget(match, path.begin(), end)) {
                return true;
            }
        } else if (!begins_with(matched, literal_start_)) {
            // Likewise, a path that does not begin with the plain text a pattern begins with.
            return false;
        }
        if (length <= recursive_match_limit) {
            return std::regex_match(path.begin(), end, match, regex);
        }
        // A pattern that the non-recursive mode cannot run (one with back-references) does
        // not match paths this long, rather than risk the stack.
        return long_path_regex_ && std::regex_match(path.begin(), end, match, *long_path_regex_);
    }

    /// Whether the first `length` bytes of `path` match, where the match itself is not wanted.
    bool matches(const std::string& path, std::size_t length) const {
        const std::string_view matched(path.data(), length);
        if (literal_) {
            return fits_literal(matched);
        }
        if (!begins_with(matched, literal_start_)) {
            return false;
        }
        const auto end = path.begin() + static_cast<std::ptrdiff_t>(length);
        if (length <= recursive_match_limit) {
            return std::regex_match(path.begin(), end, regex);
        }
        return long_path_regex_ && std::regex_match(path.begin(), end, *long_path_regex_);
    }

    /// Routes are tried in the byte order of their texts.
    friend bool operator<(const RoutePattern& a, const RoutePattern& b) { return a.text < b.text; }

    /// The compiled expression.
    std::regex regex;
    /// The text the expression was compiled from, as given.
    std::string text;

  private:
    // Compared in place: this runs for every route a request passes over.
    static bool begins_with(std::string_view text, const std::string& start) {
        return text.size() >= start.size() &&
               std::char_traits<char>::compare(text.data(), start.data(), start.size()) == 0;
    }

    // Whether `path` is the literal, or with a rest group begins with it and has no line
    // terminator after it, which "." does not match.
    bool fits_literal(std::string_view path) const {
        if (!rest_group_) {
            return path.size() == literal_->size() && begins_with(path, *literal_);
        }
        if (!begins_with(path, *literal_)) {
            return false;
        }
        const std::string_view rest = path.substr(literal_->size());
        return rest.find_first_of("\r\n") == std::string_view::npos;
    }

    // Makes `match` what the regex makes of the path from `begin` to `end`, which fits the
    // literal: the whole, the rest's group, and empty prefix and suffix. Only a match the regex
    // made over the same storage, with as many groups, can be made so: its groups and the
    // start of the searched text it keeps (read through `prefix`) are then all that a new run
    // would set. The sub-matches are the match's own, not const objects, so they may be set.
    bool retarget(std::smatch& match, std::string::const_iterator begin,
                  std::string::const_iterator end) const {
        const std::size_t groups = rest_group_ ? 2 : 1;
        if (!match.ready() || match.size() != groups || match.prefix().first != begin) {
            return false;
        }
        const auto set = [](const std::ssub_match& sub, std::string::const_iterator first,
                            std::string::const_iterator second, bool matched) {
            auto& settable = const_cast<std::ssub_match&>(sub);
            settable.first = first;
            settable.second = second;
            settable.matched = matched;
        };
        set(match[0], begin, end, true);
        if (rest_group_) {
            set(match[1], begin + static_cast<std::ptrdiff_t>(literal_->size()), end, true);
        }
        set(match.prefix(), begin, begin, false);
        set(match.suffix(), end, end, false);
        set(match[groups], end, end, false);  // what indices beyond the groups give
        return true;
    }

    static std::shared_ptr<const std::regex> compile_for_long_paths(const std::string& text) {
#if defined(__GLIBCXX__)
        try {
            return std::make_shared<const std::regex>(
                text, std::regex::ECMAScript | std::regex_constants::__polynomial);
        } catch (const std::regex_error&) {
            return nullptr;
        }
#else
        (void)text;
        return nullptr;
#endif
    }

    /// The plain text of a pattern that is plain text, optionally between "^" and "$", or
    /// plain text and then "(.*)" (`rest_group` then says so).
    static std::optional<std::string> literal_of(std::string_view text, bool& rest_group) {
        if (!text.empty() && text.front() == '^') {
            text.remove_prefix(1);
        }
        if (!text.empty() && text.back() == '$') {
            text.remove_suffix(1);
        }
        constexpr std::string_view rest = "(.*)";
        rest_group = text.size() >= rest.size() && text.substr(text.size() - rest.size()) == rest;
        if (rest_group) {
            text.remove_suffix(rest.size());
        }
        // Anything that could make the pattern mean more than its own bytes (an escape
        // included) leaves it to the regex.
        if (text.find_first_of(special_bytes) != std::string_view::npos) {
            return std::nullopt;
        }
        return std::string(text);
    }

    /// The plain text every path the pattern matches begins with: what comes before the first
    /// byte of special meaning, less a byte that a quantifier after it may repeat or leave out.
    /// Empty for a pattern with alternatives, any of which may begin differently.
    static std::string literal_start_of(std::string_view text) {
        if (text.find('|') != std::string_view::npos) {
            return std::string();
        }
        if (!text.empty() && text.front() == '^') {
            text.remove_prefix(1);
        }
        const std::size_t special = text.find_first_of(special_bytes);
        if (special == std::string_view::npos) {
            return std::string(text);
        }
        const bool quantified =
            std::string_view("*+?{").find(text[special]) != std::string_view::npos;
        return std::string(text.substr(0, special > 0 && quantified ? special - 1 : special));
    }

    static constexpr const char* special_bytes = "^$\\.*+?()[]{}|";

    // Shared, so that copies of a key stay cheap.
    std::shared_ptr<const std::regex> long_path_regex_;
    // Before the literal, which sets it as it is made.
    bool rest_group_ = false;  // the literal is followed by "(.*)"
    std::optional<std::string> literal_;
    std::string literal_start_;
};

// Compiling a regular expression instantiates much of the standard library's regex machinery:
// with Vantor::vantor_compiled that is built once, in its library (src/route_pattern.cpp),
// rather than in every file that names a route.
#if defined(VANTOR_ROUTE_PATTERN_SOURCE)
#define VANTOR_ROUTE_PATTERN_DECL
#else
#define VANTOR_ROUTE_PATTERN_DECL inline
#endif

#if !defined(VANTOR_COMPILED) || defined(VANTOR_ROUTE_PATTERN_SOURCE)
VANTOR_ROUTE_PATTERN_DECL RoutePattern::RoutePattern(std::string pattern_text)
    : regex(pattern_text, std::regex::ECMAScript),
      text(std::move(pattern_text)),
      long_path_regex_(compile_for_long_paths(text)),
      literal_(literal_of(text, rest_group_)),
      literal_start_(literal_ ? std::string() : literal_start_of(text)) {}
#endif

#undef VANTOR_ROUTE_PATTERN_DECL

}  // namespace Vantor
