#pragma once

#include <string_view>

#include <vantor/header_map.hpp>
#include <vantor/request.hpp>

namespace Vantor::detail {

/// Calls `each` with every element of a comma-separated list in the values of `name`, spaces
/// and tabs around it removed, empty elements passed over.
template <class Each>
void for_each_list_element(const HeaderMap& headers, std::string_view name, Each&& each) {
    const auto [first, last] = headers.equal_range(name);
    for (auto field = first; field != last; ++field) {
        std::string_view rest = field->second;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            auto element = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            const auto begin = element.find_first_not_of(" \t");
            if (begin == std::string_view::npos) {
                continue;
            }
            element = element.substr(begin, element.find_last_not_of(" \t") - begin + 1);
            each(element);
        }
    }
}

inline bool list_has_token(const HeaderMap& headers, std::string_view name,
                           std::string_view token) {
    bool found = false;
    for_each_list_element(headers, name, [&](std::string_view element) {
        found = found || equals_ignoring_case(element, token);
    });
    return found;
}

/// Whether the request asks for a WebSocket: a GET with "Upgrade: websocket" and
/// "Connection: upgrade". Whether it is a valid one (key, version) the handshake decides.
inline bool is_websocket_upgrade(const Request& request) {
    return request.method == "GET" && list_has_token(request.headers, "Upgrade", "websocket") &&
           list_has_token(request.headers, "Connection", "upgrade");
}

}  // namespace Vantor::detail
