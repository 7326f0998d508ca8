#pragma once

// The replies the server writes of its own when `config.send_error_replies` is set, and the
// pure decisions of which status a refused request gets.

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <vantor/detail/head_facts.hpp>
#include <vantor/reply.hpp>

namespace Vantor::detail {

/// Writes the whole reply for `status`: its reason phrase as a short plain-text body, framed by
/// its length, with `Allow` when given and "Connection: close" when the connection ends after
/// it.
inline void write_error_reply(std::ostream& out, unsigned status, bool closes,
                              std::string_view allow = {}) {
    std::string body(reason_phrase(status));
    body += '\n';
    std::vector<Field> fields{{"Content-Type", "text/plain; charset=utf-8"}};
    if (!allow.empty()) {
        fields.push_back({"Allow", allow});
    }
    if (closes) {
        fields.push_back({"Connection", "close"});
    }
    write_reply(out, status, body, fields);
}

/// The status of a head refused for its size, from the bytes held when the search ended: 414
/// when the request line alone does not end within `max_head_size`, else 431.
inline unsigned oversized_head_status(std::string_view held, std::size_t max_head_size) {
    const std::size_t line_end = held.find('\n');
    return line_end == std::string_view::npos || line_end >= max_head_size ? 414 : 431;
}

/// The status of a head whose version this server does not serve, or 0: 400 for a version that
/// is not a digit, a dot and a digit, 505 for a major version other than 1.
inline unsigned version_status(std::string_view version) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() != 3 || !digit(version[0]) || version[1] != '.' || !digit(version[2])) {
        return 400;
    }
    return version[0] == '1' ? 0 : 505;
}

/// The status of a whole HTTP/1.x request that is not to reach a handler, or 0: a version it
/// does not serve, or a body in a transfer coding it does not know.
inline unsigned unserved_request_status(std::string_view version, const HeadFacts& facts) {
    if (const unsigned status = version_status(version)) {
        return status;
    }
    return facts.framing == TransferFraming::unknown ? 501 : 0;
}

}  // namespace Vantor::detail
