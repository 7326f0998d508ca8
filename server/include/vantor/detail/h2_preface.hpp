#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace Vantor::detail {

/// The bytes an HTTP/2 client sends first on a connection, before any frame (RFC 9113, 3.4).
inline constexpr std::string_view h2_connection_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// What the first bytes of a cleartext connection say about its protocol.
enum class PrefaceMatch {
    h2,       // they start with the whole preface
    partial,  // all of them agree with the preface, which goes on: read more to tell
    http1,    // a byte differs: the connection speaks HTTP/1.1
};

/// Tells from the first bytes received on a cleartext connection whether they are HTTP/2's
/// connection preface. No request line of HTTP/1.1 starts with "PRI * HTTP/2.0", so a
/// connection is HTTP/1.1 at the first byte that differs, and nothing is lost by looking.
inline PrefaceMatch recognise_h2_preface(std::string_view received) {
    const std::size_t compared = std::min(received.size(), h2_connection_preface.size());
    if (received.substr(0, compared) != h2_connection_preface.substr(0, compared)) {
        return PrefaceMatch::http1;
    }
    return compared == h2_connection_preface.size() ? PrefaceMatch::h2 : PrefaceMatch::partial;
}

}  // namespace Vantor::detail
