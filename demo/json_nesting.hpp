#pragma once

#include <cstddef>
#include <string_view>

namespace demo {

/// The deepest nesting of arrays and objects the JSON resource accepts. The JSON reader recurses
/// once per level, so this keeps its stack far inside a thread's; real documents nest a few
/// levels.
constexpr std::size_t max_json_nesting = 1000;

/// The offset of the first "[" or "{" that opens a level deeper than `max_nesting`, or npos when
/// there is none. One pass over `text` that skips the contents of JSON strings, escaped quotes
/// included; whether the text is well-formed JSON is left to the reader.
inline std::size_t find_excess_nesting(std::string_view text,
                                       std::size_t max_nesting = max_json_nesting) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t offset = 0; offset < text.size(); ++offset) {
        const char byte = text[offset];
        if (in_string) {
            if (byte == '\\') {
                ++offset;  // the escaped byte cannot end the string
            } else if (byte == '"') {
                in_string = false;
            }
            continue;
        }
        switch (byte) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_nesting) {
                    return offset;
                }
                break;
            case ']':
            case '}':
                // A stray closer is the reader's error to report, not a level to count.
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

}  // namespace demo
