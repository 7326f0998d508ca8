#pragma once

#include <iostream>
#include <string>

namespace demo {

/// Logs a received request body on standard output, byte for byte.
inline void log_body(const std::string& body) {
    std::cout << "Received: " << body.size() << "\r\n\r\n" << body;
}

}  // namespace demo
