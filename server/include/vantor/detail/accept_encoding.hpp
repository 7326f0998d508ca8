#pragma once

// Which of the precompressed codings a static file may be sent in, from the request's
// Accept-Encoding (RFC 9110 12.5.3): a coding is acceptable when named, or covered by "*",
// with a weight above zero.

#include <string_view>

namespace Vantor::detail {

/// The codings a client accepts, of those precompressed siblings come in.
struct AcceptedCodings {
    bool brotli = false;
    bool gzip = false;
};

namespace accept_encoding_parsing {

inline std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t at = 0; at < a.size(); ++at) {
        const char c = a[at] >= 'A' && a[at] <= 'Z' ? static_cast<char>(a[at] - 'A' + 'a') : a[at];
        if (c != b[at]) {
            return false;
        }
    }
    return true;
}

// Whether a member's parameters give it a weight of zero ("q=0", "q=0.0", ...).
inline bool refused(std::string_view parameters) {
    while (!parameters.empty()) {
        const auto end = parameters.find(';');
        const auto parameter = trimmed(parameters.substr(0, end));
        parameters =
            end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
            parameter[1] == '=') {
            return trimmed(parameter.substr(2)).find_first_not_of("0.") == std::string_view::npos;
        }
    }
    return false;
}

}  // namespace accept_encoding_parsing

/// Reads an Accept-Encoding value (lines joined by commas). A coding named with weight zero is
/// refused even where "*" would cover it.
inline AcceptedCodings parse_accept_encoding(std::string_view field) {
    using namespace accept_encoding_parsing;
    enum class Say { unnamed, accepted, refused };
    Say brotli = Say::unnamed, gzip = Say::unnamed, any = Say::unnamed;
    while (!field.empty()) {
        const auto end = field.find(',');
        const auto member = field.substr(0, end);
        field = end == std::string_view::npos ? std::string_view() : field.substr(end + 1);
        const auto semicolon = member.find(';');
        const auto coding = trimmed(member.substr(0, semicolon));
        const Say say = semicolon != std::string_view::npos && refused(member.substr(semicolon + 1))
                            ? Say::refused
                            : Say::accepted;
        if (same_text(coding, "br")) {
            brotli = say;
        } else if (same_text(coding, "gzip") || same_text(coding, "x-gzip")) {
            gzip = say;
        } else if (coding == "*") {
            any = say;
        }
    }
    const auto accepts = [any](Say named) {
        return named == Say::accepted || (named == Say::unnamed && any == Say::accepted);
    };
    return {accepts(brotli), accepts(gzip)};
}

}  // namespace Vantor::detail
