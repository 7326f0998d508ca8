// Hostile clients of the TLS server: clients that vanish in the middle of the handshake, that
// never begin it, that send no TLS at all, and a run of complete sessions. Each is reported
// once, and afterwards the server holds no more descriptors or memory than before.

#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "certificates.hpp"
#include "command.hpp"
#include "hostile_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class HostileTls : public hostile::HostileTest {
  protected:
    void SetUp() override {
        start_server({"--threads", "2", "--request-timeout", "2", "--tls-certificate",
                      certificates_.server_certificate, "--tls-key", certificates_.server_key});
        ASSERT_NE(tls_port(), 0);
    }

    /// Runs the Python TLS client in `mode`; what it printed.
    std::string tls_clients(const std::string& mode) {
        return vantor_test::run_command("timeout 300 python3 " TLS_CLIENT_SCRIPT " " +
                                        std::to_string(tls_port()) + " " + certificates_.ca + " " +
                                        mode)
            .output;
    }

    /// Waits until `count` more connections have been reported, whatever their errors.
    std::uint64_t wait_for_reports(std::uint64_t count) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::uint64_t reported = 0;
        do {
            const auto errors = new_errors();
            reported =
                std::accumulate(errors.begin(), errors.end(), std::uint64_t{0},
                                [](auto sum, const auto& entry) { return sum + entry.second; });
            if (reported >= count) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < deadline);
        return reported;
    }

    vantor_test::Certificates certificates_;
};

TEST_F(HostileTls, EveryBrokenHandshakeIsReportedOnceAndLeavesNothingBehind) {
    constexpr int vanishing = 300;
    EXPECT_EQ(tls_clients("vanish " + std::to_string(vanishing)), std::to_string(vanishing) + "\n");
    EXPECT_EQ(wait_for_reports(vanishing), static_cast<std::uint64_t>(vanishing));
    expect_recovered("clients vanishing mid-handshake");

    // Held open without a byte of TLS until the handshake deadline cuts them, all at once.
    constexpr std::size_t stalled = 200;
    {
        std::vector<std::unique_ptr<vantor_test::RawClient>> clients;
        for (std::size_t client = 0; client < stalled; ++client) {
            clients.push_back(std::make_unique<vantor_test::RawClient>(tls_port()));
            if (client % 2) {
                clients.back()->send("GET /info HTTP/1.1\r\n");  // neither TLS nor complete
            }
        }
        for (auto& client : clients) {
            client->read_until_closed(std::chrono::seconds(10));
            EXPECT_TRUE(client->closed()) << "a stalled handshake outlived its deadline";
        }
    }
    EXPECT_EQ(wait_for_reports(stalled), stalled);
    expect_recovered("stalled handshakes");

    constexpr std::size_t not_tls = 200;
    for (std::size_t client = 0; client < not_tls; ++client) {
        vantor_test::RawClient raw(tls_port());
        raw.send(client % 2 ? hostile::info_request : std::string(64, '\x7f'));
        raw.read_until_closed(std::chrono::seconds(10));
    }
    EXPECT_EQ(wait_for_reports(not_tls), not_tls);
    expect_recovered("clients that speak no TLS");
}

TEST_F(HostileTls, CompleteSessionsLeaveNothingBehind) {
    EXPECT_EQ(tls_clients("sessions 300"), "300\n");
    EXPECT_EQ(tls_clients("session"), "True\nTrue\nTrue close_notify\nTrue close_notify\n");
    expect_recovered("complete sessions");
    EXPECT_TRUE(new_errors().empty()) << ::testing::PrintToString(new_errors());
}

}  // namespace
