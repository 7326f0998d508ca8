#pragma once

#include <string>

#include "command.hpp"

namespace vantor_test {

/// What curl prints for `arguments`, its errors included; "status N" when it exits with N.
inline std::string curl(const std::string& arguments) {
    const auto result =
        run_command("curl --silent --show-error --max-time 30 " + arguments + " 2>&1");
    return result.status == 0 ? result.output : "status " + std::to_string(result.status);
}

}  // namespace vantor_test
