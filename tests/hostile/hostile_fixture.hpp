#pragma once

// A hostile run against the test server in a child process, and the check that follows every
// run: the server holds the descriptors it held before, its memory is back near where it
// started, and a correct request is answered correctly.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include "hostile_server_api.hpp"
#include "process_probe.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace hostile {

// The sanitizers' allocators keep freed memory in quarantine and shadow it, so resident
// memory says nothing about leaks there; their own leak check at exit does.
#if HOSTILE_MEMORY_CHECKS
inline constexpr bool memory_checks = true;
#else
inline constexpr bool memory_checks = false;
#endif

/// One GET on a fresh connection that the server closes after its reply; the whole reply.
inline std::string fetch(unsigned short port, const std::string& target,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    vantor_test::RawClient client(port);
    client.send("GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    return client.read_until_closed(timeout);
}

inline std::string body_of(const std::string& reply) {
    const auto head_end = reply.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
}

using ErrorCounts = std::map<std::string, std::uint64_t>;

/// Byte-for-byte equality that names the first difference instead of printing megabytes.
inline ::testing::AssertionResult same_bytes(const std::string& expected,
                                             const std::string& actual) {
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    const auto difference =
        std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    return ::testing::AssertionFailure()
           << "expected " << expected.size() << " bytes, got " << actual.size()
           << "; first difference at byte " << (difference.first - expected.begin()) << ": "
           << ::testing::PrintToString(
                  actual.substr(static_cast<std::size_t>(difference.second - actual.begin()), 40));
}

/// Samples the server's descriptors and resident memory in the background, keeping the peaks.
class PeakSampler {
  public:
    explicit PeakSampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~PeakSampler() {
        stopping_ = true;
        thread_.join();
    }

    void reset() {
        descriptors_ = 0;
        resident_kib_ = 0;
    }
    std::size_t descriptors() const { return descriptors_; }
    std::uint64_t resident_kib() const { return resident_kib_; }

  private:
    void run() {
        while (!stopping_) {
            raise(descriptors_, vantor_test::open_descriptors(pid_));
            raise(resident_kib_, vantor_test::resident_kib(pid_));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    template <class T>
    static void raise(std::atomic<T>& peak, T value) {
        T seen = peak;
        while (value > seen && !peak.compare_exchange_weak(seen, value)) {
        }
    }

    pid_t pid_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> descriptors_{0};
    std::atomic<std::uint64_t> resident_kib_{0};
    std::thread thread_;
};

class HostileTest : public ::testing::Test {
  protected:
    /// Starts the server with `options` and takes the baseline of the first run.
    void start_server(const std::vector<std::string>& options) {
        server_ = std::make_unique<ServerProcess>(options);
        // The first requests make what a server keeps for good (thread arenas, the strand
        // pool); the baseline comes after them.
        for (int warm_up = 0; warm_up < 8; ++warm_up) {
            ASSERT_EQ(fetch(port(), "/info"), info_reply);
        }
        sampler_ = std::make_unique<PeakSampler>(server_->pid());
        take_baseline();
    }

    void TearDown() override {
        sampler_.reset();
        if (server_) {
            // Non-zero: the server failed to stop, or a sanitizer reported at exit.
            EXPECT_EQ(server_->stop(), 0) << "the hostile server's exit status";
        }
    }

    unsigned short port() const { return server_->port(); }
    /// The TLS server beside the plain one, when started with a certificate.
    unsigned short tls_port() const { return server_->tls_port(); }
    pid_t server_pid() const { return server_->pid(); }

    /// The server's error-hook calls so far, by error.
    ErrorCounts error_counts() {
        ErrorCounts counts;
        std::istringstream lines(body_of(fetch(port(), "/errors")));
        std::string key;
        std::uint64_t count = 0;
        while (lines >> key >> count) {
            counts[key] = count;
        }
        return counts;
    }

    /// Error-hook calls with `error` since the last baseline.
    std::uint64_t new_errors(const boost::system::error_code& error) {
        return new_errors()[error_key(error)];
    }

    /// Error-hook calls since the last baseline, by error; errors not heard of again left out.
    ErrorCounts new_errors() {
        ErrorCounts counts;
        for (const auto& [key, count] : error_counts()) {
            if (count > baseline_errors_[key]) {
                counts[key] = count - baseline_errors_[key];
            }
        }
        return counts;
    }

    /// New errors once they are `expected`, or as they stand after a while. A connection can
    /// be closed an instant before its failure is reported.
    ErrorCounts wait_for_new_errors(const ErrorCounts& expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        ErrorCounts counts = new_errors();
        while (counts != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            counts = new_errors();
        }
        return counts;
    }

    struct Memory {
        std::uint64_t heap_bytes = 0;  // allocated and not freed
        std::uint64_t resident_kib = 0;
    };

    /// The server's memory after it has handed its freed heap back to the system.
    Memory memory() {
        Memory now;
        now.heap_bytes = std::stoull("0" + body_of(fetch(port(), "/memory")));
        now.resident_kib = vantor_test::resident_kib(server_pid());
        return now;
    }

    void take_baseline() {
        baseline_descriptors_ = steady_descriptors();
        baseline_memory_ = memory();
        baseline_errors_ = error_counts();
        sampler_->reset();
    }

    std::size_t baseline_descriptors() const { return baseline_descriptors_; }

    /// Waits until the server holds no more descriptors than at the baseline; returns the
    /// count it holds then.
    std::size_t wait_until_idle() {
        return vantor_test::settle_descriptors(server_pid(), baseline_descriptors_,
                                               std::chrono::seconds(30));
    }

    /// The check after a hostile run; then the next run starts from here.
    void expect_recovered(const std::string& run) {
        const std::size_t descriptors = wait_until_idle();
        EXPECT_EQ(descriptors, baseline_descriptors_) << run << ": descriptors still open";
        EXPECT_EQ(fetch(port(), "/info"), info_reply) << run << ": not served afterwards";

        const Memory after = memory();
        const std::uint64_t peak_kib = std::max(sampler_->resident_kib(), after.resident_kib);
        const std::size_t peak_descriptors = std::max(sampler_->descriptors(), descriptors);
        std::printf(
            "[figures] %s: descriptors %zu before, %zu peak, %zu after; resident memory %llu "
            "KiB before, %llu KiB peak, %llu KiB after",
            run.c_str(), baseline_descriptors_, peak_descriptors, descriptors,
            static_cast<unsigned long long>(baseline_memory_.resident_kib),
            static_cast<unsigned long long>(peak_kib),
            static_cast<unsigned long long>(after.resident_kib));
        // The sanitizers' allocators do not count the heap.
        if (memory_checks) {
            std::printf("; heap in use %llu KiB before, %llu KiB after",
                        static_cast<unsigned long long>(baseline_memory_.heap_bytes / 1024),
                        static_cast<unsigned long long>(after.heap_bytes / 1024));
        }
        std::printf("\n");
        if (memory_checks) {
            const std::uint64_t connections = peak_descriptors > baseline_descriptors_
                                                  ? peak_descriptors - baseline_descriptors_
                                                  : 0;
            const std::uint64_t growth_kib = peak_kib > baseline_memory_.resident_kib
                                                 ? peak_kib - baseline_memory_.resident_kib
                                                 : 0;
            EXPECT_LE(after.heap_bytes,
                      baseline_memory_.heap_bytes + 1024 * 1024 + kept_per_connection * connections)
                << run << ": heap not freed";
            EXPECT_LE(after.resident_kib,
                      baseline_memory_.resident_kib + 4096 + growth_kib / 10 + 4 * connections)
                << run << ": memory not given back";
        }
        take_baseline();
    }

  private:
    // The count once the last connection of the previous step has been closed: two samples
    // a moment apart that agree.
    std::size_t steady_descriptors() const {
        std::size_t count = vantor_test::open_descriptors(server_pid());
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::size_t again = vantor_test::open_descriptors(server_pid());
            if (again == count) {
                break;
            }
            count = again;
        }
        return count;
    }

    // What memory may stay above the baseline after a run. Heap in use: a fixed slack for the
    // caches of the I/O service and of each thread, plus this much per connection open at the
    // peak, as Boost.Asio keeps the reactor's record of every socket for reuse. Resident
    // memory besides: a tenth of the growth for fragmentation, and a page per connection open
    // at the peak, which those kept records pin. What a connection or a request holds, if it
    // were never freed, would keep all of the growth, far above this.
    static constexpr std::uint64_t kept_per_connection = 256;

    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<PeakSampler> sampler_;
    std::size_t baseline_descriptors_ = 0;
    Memory baseline_memory_;
    ErrorCounts baseline_errors_;
};

}  // namespace hostile
