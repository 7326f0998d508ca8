// Floods of connections: ten thousand idle ones held at once and then released, and a burst
// beyond the server's descriptor limit, which it must survive while serving what it holds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "hostile_fixture.hpp"
#include "swarm.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

class Flood : public hostile::HostileTest {
  protected:
    /// Opens `idle` connections, checks that the server holds and serves them, closes them.
    void hold_idle_connections(std::size_t idle) {
        const auto began = Clock::now();
        hostile::Swarm swarm(port(), idle, std::chrono::seconds(60));
        const std::size_t held = vantor_test::settle_descriptors(
            server_pid(), baseline_descriptors() + idle, std::chrono::seconds(60));
        const Seconds accepted_after = Clock::now() - began;
        ASSERT_EQ(held, baseline_descriptors() + idle) << "not every connection was accepted";
        const std::uint64_t held_kib = vantor_test::resident_kib(server_pid());
        std::printf("[figures] %zu idle connections accepted in %.2f s; resident memory %llu KiB\n",
                    idle, accepted_after.count(), static_cast<unsigned long long>(held_kib));

        // While they are held, new connections are served, and so is every hundredth held one.
        EXPECT_EQ(hostile::fetch(port(), "/info"), hostile::info_reply);
        auto& peers = swarm.peers();
        for (std::size_t at = 0; at < idle; at += 100) {
            hostile::Swarm::send(peers[at], hostile::info_request);
        }
        const bool sample_answered = swarm.pump(std::chrono::seconds(30), [&] {
            for (std::size_t at = 0; at < idle; at += 100) {
                if (peers[at].received.size() < hostile::info_reply.size()) {
                    return false;
                }
            }
            return true;
        });
        EXPECT_TRUE(sample_answered);
        for (std::size_t at = 0; at < idle; ++at) {
            EXPECT_EQ(peers[at].received, at % 100 == 0 ? hostile::info_reply : "")
                << "connection " << at;
            EXPECT_TRUE(peers[at].open()) << "connection " << at << " was closed";
            if (HasFailure()) {
                break;
            }
        }

        for (auto& peer : peers) {
            hostile::Swarm::close(peer);
        }
    }
};

TEST_F(Flood, TenThousandIdleConnectionsAreHeldThenReleased) {
    constexpr std::size_t idle = 10000;
    // Our end of every connection, and a few to spare for the probes.
    if (hostile::raise_descriptor_limit() < idle + 100) {
        GTEST_SKIP() << "this process may not open " << idle << " descriptors";
    }
    // Deadlines well beyond the test, so that the connections stay until we let them go.
    start_server(
        {"--threads", "4", "--nofile", std::to_string(idle + 200), "--request-timeout", "300"});

    hold_idle_connections(idle);
    expect_recovered("10000 idle connections");
    const Memory after_first = memory();

    // A second flood reuses what the first one left allocated, and adds nothing to it.
    hold_idle_connections(idle);
    expect_recovered("10000 idle connections again");
    if (hostile::memory_checks) {
        const Memory after_second = memory();
        EXPECT_LE(after_second.heap_bytes, after_first.heap_bytes + 256 * 1024);
        EXPECT_LE(after_second.resident_kib, after_first.resident_kib + 1024);
    }
}

TEST_F(Flood, BurstBeyondTheDescriptorLimitIsSurvived) {
    constexpr std::size_t limit = 256;
    constexpr std::size_t burst = 400;
    // One thread, as the demonstration program runs: the accept loop and the connections it
    // holds share it.
    start_server({"--threads", "1", "--nofile", std::to_string(limit), "--request-timeout", "120"});
    const double idle_cpu = vantor_test::cpu_percent(server_pid(), std::chrono::seconds(1));

    // Each connection asks at once; the kernel completes every handshake, the server accepts
    // until it runs out of descriptors, and the rest wait in the listen queue.
    const auto burst_began = Clock::now();
    hostile::Swarm swarm(port(), burst);
    swarm.send_to_all(hostile::info_request);
    auto& peers = swarm.peers();
    const auto answered = [&peers] {
        return static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), [](auto& peer) {
            return peer.received == hostile::info_reply;
        }));
    };
    // Every connection it could accept is answered; then a moment more shows no other is.
    swarm.pump(std::chrono::seconds(30),
               [&] { return answered() >= limit - baseline_descriptors() - 2; });
    swarm.pump(std::chrono::seconds(1));
    const std::size_t served_first = answered();
    EXPECT_EQ(vantor_test::open_descriptors(server_pid()), limit);
    EXPECT_GE(served_first, limit - baseline_descriptors() - 2);
    EXPECT_LT(served_first, burst);
    for (const auto& peer : peers) {
        EXPECT_TRUE(peer.open()) << "a connection was dropped while descriptors ran out";
        EXPECT_TRUE(peer.received.empty() || peer.received == hostile::info_reply);
    }

    // The accept loop rests between attempts while no descriptor is free: what that costs.
    const double exhausted_cpu = vantor_test::cpu_percent(server_pid(), std::chrono::seconds(3));
    std::printf(
        "[figures] descriptors exhausted: %zu of %zu connections served; server CPU "
        "%.1f%% of a core (idle: %.1f%%)\n",
        served_first, burst, exhausted_cpu, idle_cpu);

    // Connections it holds are still served meanwhile.
    std::size_t asked_again = 0;
    for (auto& peer : peers) {
        if (peer.received == hostile::info_reply && asked_again < 20) {
            hostile::Swarm::send(peer, hostile::info_request);
            ++asked_again;
        }
    }
    ASSERT_TRUE(swarm.pump(std::chrono::seconds(20), [&] {
        return std::count_if(peers.begin(), peers.end(), [](auto& peer) {
                   return peer.received == hostile::info_reply + hostile::info_reply;
               }) == static_cast<long>(asked_again);
    })) << "connections already held were not served while descriptors ran out";

    // Freeing descriptors lets the waiting connections in, and their requests are answered.
    for (auto& peer : peers) {
        if (!peer.received.empty()) {
            hostile::Swarm::close(peer);
        }
    }
    const auto freed = Clock::now();
    const Seconds exhausted_for = freed - burst_began;
    const bool rest_served =
        swarm.pump_until_each_has(hostile::info_reply.size(), std::chrono::seconds(60));
    const Seconds recovered_after = Clock::now() - freed;
    std::size_t served_later = 0;
    for (const auto& peer : peers) {
        if (peer.fd >= 0) {
            EXPECT_EQ(peer.received, hostile::info_reply);
            served_later += peer.received == hostile::info_reply;
        }
    }
    EXPECT_TRUE(rest_served);
    EXPECT_EQ(served_first + served_later, burst);

    for (auto& peer : peers) {
        hostile::Swarm::close(peer);
    }
    const auto failed_accepts = new_errors()[hostile::error_key(
        boost::system::error_code(EMFILE, boost::system::system_category()))];
    const double failures_per_second = static_cast<double>(failed_accepts) / exhausted_for.count();
    std::printf(
        "[figures] the %zu waiting connections were served %.2f s after descriptors "
        "were freed; %llu accepts failed for want of a descriptor in %.1f s (%.1f a second)\n",
        served_later, recovered_after.count(), static_cast<unsigned long long>(failed_accepts),
        exhausted_for.count(), failures_per_second);
    EXPECT_GT(failed_accepts, 0u);
    // One report per pause of the accept loop; an accept loop that spins makes millions.
    EXPECT_LT(failures_per_second, 50.0);
    expect_recovered("burst beyond the descriptor limit");
}

}  // namespace
