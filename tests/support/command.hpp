#pragma once

// Runs a command line through the shell and takes what it writes on standard output, for tests
// that drive real clients (curl, Python). Every command is bounded by its own time limit.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vantor_test {

struct CommandResult {
    int status = -1;  // the exit status, or -1 if it did not exit normally
    std::string output;
};

inline CommandResult run_command(const std::string& command_line) {
    CommandResult result;
    FILE* pipe = ::popen(command_line.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char chunk[4096];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        result.output.append(chunk, count);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vantor_test
