#pragma once

#include <iostream>
#include <string_view>

#include "resources.hpp"

namespace demo {

/// Logs the request body not yet read on standard output, byte for byte, straight from the
/// request's buffer.
inline void log_body(const Request& request) {
    const auto unread = request.input_buffer.data();
    std::cout << "Received: " << unread.size() << "\r\n\r\n";
    std::cout.write(static_cast<const char*>(unread.data()),
                    static_cast<std::streamsize>(unread.size()));
}

}  // namespace demo
