#pragma once

// Media types by file extension: a table of the web's common types built in, and the system's
// list (/etc/mime.types, from Debian's media-types package) for the rest, read once. Built-in
// text types name their charset, so that a browser need not guess it.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace Vantor::detail {

struct MimeEntry {
    std::string_view extension;
    std::string_view type;
};

inline constexpr MimeEntry built_in_mime_types[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"webm", "video/webm"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"gz", "application/gzip"},
    {"zip", "application/zip"},
};

/// Extension (lower case, no dot) to media type.
using MimeTable = std::unordered_map<std::string, std::string>;

inline std::string lower_case(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower;
}

/// Reads the text of a mime.types file: per line a type, then its extensions, separated by
/// blanks; "#" starts a comment. An extension listed twice keeps its first type.
inline MimeTable parse_mime_types(std::string_view text) {
    MimeTable table;
    while (!text.empty()) {
        auto line = text.substr(0, text.find('\n'));
        text.remove_prefix(std::min(text.size(), line.size() + 1));
        line = line.substr(0, line.find('#'));
        std::string_view type;
        while (!line.empty()) {
            const auto start = line.find_first_not_of(" \t\r");
            if (start == std::string_view::npos) {
                break;
            }
            line.remove_prefix(start);
            const auto word = line.substr(0, line.find_first_of(" \t\r"));
            line.remove_prefix(word.size());
            if (type.empty()) {
                type = word;
            } else {
                table.emplace(lower_case(word), std::string(type));
            }
        }
    }
    return table;
}

/// The built-in table, over the types of the file at `system_list` (if it can be read).
inline MimeTable load_mime_types(const std::string& system_list) {
    MimeTable table;
    for (const auto& entry : built_in_mime_types) {
        table.emplace(entry.extension, entry.type);
    }
    std::ifstream file(system_list);
    if (file) {
        const std::string text{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
        table.merge(parse_mime_types(text));  // keeps the built-in type of an extension
    }
    return table;
}

/// The type of the file named `name` (its last segment's extension), or
/// application/octet-stream.
inline std::string_view mime_type_of(const MimeTable& table, std::string_view name) {
    const auto slash = name.rfind('/');
    const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = base.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        const auto found = table.find(lower_case(base.substr(dot + 1)));
        if (found != table.end()) {
            return found->second;
        }
    }
    return "application/octet-stream";
}

}  // namespace Vantor::detail
