#pragma once

// Counting the error hook's calls of one kind, ignoring the others (such as the end of file
// that a served client causes when it closes a kept connection).

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/system/error_code.hpp>

#include "test_server.hpp"

namespace vantor_test {

/// Waits until `log` holds at least `count` errors equal to `code`, or `timeout` passes;
/// returns how many it holds.
inline std::size_t wait_for_errors(ErrorLog& log, const boost::system::error_code& code,
                                   std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto errors = log.snapshot();
        const auto found = static_cast<std::size_t>(std::count(errors.begin(), errors.end(), code));
        if (found >= count || std::chrono::steady_clock::now() > deadline) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vantor_test
