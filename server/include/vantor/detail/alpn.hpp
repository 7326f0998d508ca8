#pragma once

#include <cstddef>
#include <string_view>

namespace Vantor::detail {

/// Picks the protocol to speak from those a client offers in its TLS handshake (ALPN: each
/// name behind a byte that gives its length): "h2" when it is offered and `h2_allowed`, else
/// "http/1.1" when that is. Empty when the client offers neither, or a name runs past the end
/// of the list: the handshake then goes on without a choice, and the connection speaks
/// HTTP/1.1. The name returned lies within `offered`.
inline std::string_view choose_alpn(std::string_view offered, bool h2_allowed) {
    std::string_view http1;
    while (!offered.empty()) {
        const auto length = static_cast<unsigned char>(offered.front());
        if (length == 0 || length >= offered.size()) {
            return {};
        }
        const std::string_view name = offered.substr(1, length);
        offered.remove_prefix(std::size_t{1} + length);
        if (name == "h2" && h2_allowed) {
            return name;
        }
        if (name == "http/1.1") {
            http1 = name;
        }
    }
    return http1;
}

}  // namespace Vantor::detail
