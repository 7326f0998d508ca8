#pragma once

// What a process holds, read from outside through /proc: open descriptors, resident memory and
// CPU time used.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace vantor_test {

/// Number of open descriptors of `pid`, or 0 if it cannot be read.
inline std::size_t open_descriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = ::opendir(path.c_str());
    if (!directory) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(directory);
    // The directory stream of our own /proc/self/fd is one of them.
    return pid == ::getpid() && count > 0 ? count - 1 : count;
}

/// Waits until `pid` holds exactly `expected` descriptors or `timeout` passes; returns the last
/// count seen. Closing sockets is asynchronous in the server, so give it a moment.
inline std::size_t settle_descriptors(pid_t pid, std::size_t expected,
                                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t count = open_descriptors(pid);
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        count = open_descriptors(pid);
    }
    return count;
}

/// The field `name` (such as "VmRSS:") of `pid`'s status in KiB, or 0 if it cannot be read.
inline std::uint64_t status_kib(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0) {
            return std::stoull(line.substr(name.size()));
        }
    }
    return 0;
}

/// Resident set size of `pid` in KiB (VmRSS), or 0 if it cannot be read.
inline std::uint64_t resident_kib(pid_t pid) {
    return status_kib(pid, "VmRSS:");
}

/// The most `pid` has had resident since it started or since `reset_peak_resident`, in KiB.
inline std::uint64_t peak_resident_kib(pid_t pid) {
    return status_kib(pid, "VmHWM:");
}

/// Starts the peak resident size of `pid` over from what is resident now.
inline bool reset_peak_resident(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    return bool(clear.flush());
}

/// CPU time (user plus system) that `pid` has used so far, in seconds.
inline double cpu_seconds(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it are plain numbers.
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(after_name + 2));
    std::string skipped;
    // Fields 3 to 13 come first (state ... cmajflt); utime and stime are fields 14 and 15.
    for (int field = 3; field <= 13; ++field) {
        fields >> skipped;
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// Share of one core that `pid` uses over `period`, in percent.
inline double cpu_percent(pid_t pid, std::chrono::milliseconds period) {
    const double before = cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(period);
    const double used = cpu_seconds(pid) - before;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return 100.0 * used / elapsed.count();
}

}  // namespace vantor_test
