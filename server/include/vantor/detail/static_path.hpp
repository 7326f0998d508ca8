#pragma once

// A request's path below a served directory, made into a relative file name that cannot leave
// it: decoded once, refused with a "..", a NUL or a malformed escape, and with empty and "."
// segments dropped (so "//etc/passwd" names "etc/passwd" below the directory).

#include <optional>
#include <string>
#include <string_view>

#include <vantor/target.hpp>

namespace Vantor::detail {

/// The file a request names below the served directory.
struct StaticPath {
    /// Segments joined by "/", no leading or trailing one; "." for the directory itself.
    std::string relative;
    /// Whether the request's path ended in "/": a directory is served only so named.
    bool trailing_slash = false;
};

/// `tail`, what of the request's target follows the route's prefix (a query, if any, is
/// ignored), as a name below the served directory; nothing when it must be refused.
inline std::optional<StaticPath> resolve_static_path(std::string_view tail) {
    const auto decoded = percent_decode(split_target(tail).path);
    if (!decoded || decoded->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    StaticPath path;
    std::string_view rest = *decoded;
    path.trailing_slash = rest.empty() || rest.back() == '/';
    while (!rest.empty()) {
        const auto end = rest.find('/');
        const auto segment = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (segment == "..") {
            return std::nullopt;
        }
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (!path.relative.empty()) {
            path.relative += '/';
        }
        path.relative += segment;
    }
    if (path.relative.empty()) {
        path.relative = ".";
    }
    return path;
}

}  // namespace Vantor::detail
