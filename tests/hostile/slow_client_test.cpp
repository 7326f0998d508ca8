// Slow and stalled clients: heads and bodies sent a byte a second or abandoned half-way, kept
// connections left idle, and clients that stop reading a large reply. Each is cut off by the
// deadline of its phase, counted from the start of the phase and never renewed by bytes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "hostile_fixture.hpp"
#include "swarm.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int request_timeout = 3;
constexpr int content_timeout = 5;

// A deadline passes no earlier than its length after the phase began, less the time between
// our clock reading and the server's, and not long after: the slack is for a loaded machine.
constexpr double early_slack = 0.5;
constexpr double late_slack = 4.0;

const std::string aborted = hostile::error_key(boost::asio::error::operation_aborted);

class SlowClient : public hostile::HostileTest {
  protected:
    void SetUp() override {
        start_server({"--request-timeout", std::to_string(request_timeout), "--content-timeout",
                      std::to_string(content_timeout)});
    }
};

struct Stall {
    const char* name;
    /// Sent first; the phase whose deadline is tested begins once it has been.
    std::string opening;
    /// Read in full before the phase begins (the reply to the opening, if any).
    std::string opening_reply;
    /// Then sent a byte a second; empty: nothing more is sent.
    std::string dribble;
    int deadline;
};

const std::string head = "GET /info HTTP/1.1\r\nHost: slow.example\r\nX-Padding: ";
const std::string body_head = "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n";

const Stall stalls[] = {
    {"HeadOneBytePerSecond", "", "", head, request_timeout},
    {"HeadOneBytePerSecondOnAKeptConnection", hostile::info_request, hostile::info_reply, head,
     request_timeout},
    {"HeadAbandoned", "GET /info HTTP/1.1\r\n", "", "", request_timeout},
    {"KeptConnectionLeftIdle", hostile::info_request, hostile::info_reply, "", request_timeout},
    {"BodyOneBytePerSecond", body_head, "", std::string(100, 'b'), content_timeout},
    {"BodyAbandoned", body_head + "0123456789", "", "", content_timeout},
};

void PrintTo(const Stall& stall, std::ostream* out) {
    *out << stall.name;
}

class Stalled : public SlowClient, public ::testing::WithParamInterface<Stall> {};

TEST_P(Stalled, IsCutOffAtTheDeadlineOfItsPhase) {
    const Stall& stall = GetParam();
    vantor_test::RawClient client(port());
    auto phase_began = Clock::now();
    if (!stall.opening.empty()) {
        ASSERT_TRUE(client.send(stall.opening));
        phase_began = Clock::now();
    }
    if (!stall.opening_reply.empty()) {
        ASSERT_EQ(client.read_exactly(stall.opening_reply.size()), stall.opening_reply);
        phase_began = Clock::now();
    }

    // Bytes keep coming until well past the deadline, so a deadline renewed by them would
    // never pass while we look.
    std::size_t sent = 0;
    const auto give_up = phase_began + std::chrono::seconds(stall.deadline + 8);
    std::string received;
    while (!client.closed() && Clock::now() < give_up) {
        if (sent < stall.dribble.size() && !client.send(stall.dribble.substr(sent++, 1))) {
            break;
        }
        received += client.read_until_closed(std::chrono::seconds(1));
    }
    const Seconds cut_after = Clock::now() - phase_began;
    std::printf("[figures] %s: cut off %.2f s after the phase began (deadline %d s)\n", stall.name,
                cut_after.count(), stall.deadline);

    EXPECT_EQ(received, "") << "a stalled request was answered";
    EXPECT_GE(cut_after.count(), stall.deadline - early_slack) << "cut off before the deadline";
    EXPECT_LE(cut_after.count(), stall.deadline + late_slack) << "not cut off at the deadline";
    EXPECT_EQ(wait_for_new_errors({{aborted, 1}}), (hostile::ErrorCounts{{aborted, 1}}));
    expect_recovered(stall.name);
}

INSTANTIATE_TEST_SUITE_P(Phases, Stalled, ::testing::ValuesIn(stalls),
                         [](const auto& info) { return std::string(info.param.name); });

// Slowloris: a crowd of connections, each sending one more header byte every second.
TEST_F(SlowClient, CrowdOfSlowHeadsIsCutOffTogether) {
    constexpr std::size_t crowd = 200;
    hostile::Swarm swarm(port(), crowd);
    const auto began = Clock::now();
    for (std::size_t at = 0; at < head.size() && swarm.count_open() > 0; ++at) {
        swarm.send_to_all(head.substr(at, 1));
        swarm.pump_until_all_closed(std::chrono::seconds(1));
        if (Clock::now() - began > std::chrono::seconds(request_timeout + 8)) {
            break;
        }
    }
    ASSERT_EQ(swarm.count_open(), 0u) << "slow heads still connected";

    Seconds first_cut = Seconds::max();
    Seconds last_cut = Seconds::zero();
    for (const auto& peer : swarm.peers()) {
        EXPECT_EQ(peer.received, "");
        const Seconds cut = *peer.closed_at - peer.opened_at;
        first_cut = std::min(first_cut, cut);
        last_cut = std::max(last_cut, cut);
    }
    std::printf("[figures] %zu slow heads: cut off %.2f s to %.2f s after connecting\n", crowd,
                first_cut.count(), last_cut.count());
    EXPECT_GE(first_cut.count(), request_timeout - early_slack);
    EXPECT_LE(last_cut.count(), request_timeout + late_slack);
    EXPECT_EQ(wait_for_new_errors({{aborted, crowd}}), (hostile::ErrorCounts{{aborted, crowd}}));
    expect_recovered("slow heads");
}

// Clients that ask for a large reply and read none of it: the reply's deadline closes the
// connection with most of the reply still unsent, and every byte of it is freed.
TEST_F(SlowClient, ReadersThatStopAreCutOffAtTheReplyDeadline) {
    constexpr std::size_t readers = 4;
    constexpr std::size_t reply_size = 8 * 1024 * 1024;
    // A reply written at once fails in its final send; a streamed one in a piece, and its
    // final send then finds the socket closed.
    const std::pair<std::string, std::string> cases[] = {
        {"/big/", aborted}, {"/stream/", hostile::error_key(boost::asio::error::bad_descriptor)}};
    for (const auto& [resource, error] : cases) {
        hostile::Swarm swarm(port(), readers);
        swarm.send_to_all("GET " + resource + std::to_string(reply_size) + " HTTP/1.1\r\n\r\n");
        const auto asked = Clock::now();

        // Nothing is read, so only the deadline can end these connections.
        ASSERT_EQ(vantor_test::settle_descriptors(server_pid(), baseline_descriptors() + readers,
                                                  std::chrono::seconds(20)),
                  baseline_descriptors() + readers);
        wait_until_idle();
        const Seconds cut_after = Clock::now() - asked;
        std::printf("[figures] %zu stopped readers of %s: released %.2f s after asking\n", readers,
                    resource.c_str(), cut_after.count());
        EXPECT_GE(cut_after.count(), content_timeout - early_slack);
        EXPECT_LE(cut_after.count(), content_timeout + late_slack);

        ASSERT_TRUE(swarm.pump_until_all_closed(std::chrono::seconds(30)));
        for (const auto& peer : swarm.peers()) {
            EXPECT_LT(peer.received.size(), reply_size) << "a stopped reader got all of it";
        }
        EXPECT_EQ(new_errors(), (hostile::ErrorCounts{{error, readers}}));
        expect_recovered("stopped readers of " + resource);
    }
}

}  // namespace
