// Clients that reset, half-close or close their connection in every phase of a request: the
// server reports one failure for the connection, finishes what a half-closed client still
// reads, and lets go of everything.

#include <chrono>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "hostile_fixture.hpp"

namespace {

const std::string eof = hostile::error_key(boost::asio::error::eof);
const std::string reset = hostile::error_key(boost::asio::error::connection_reset);
const std::string broken_pipe = hostile::error_key(boost::asio::error::broken_pipe);

// Larger than every socket buffer on the way, so that the server is still writing.
constexpr std::size_t large_reply = 16 * 1024 * 1024;

struct Phase {
    const char* name;
    /// Brings the connection into the phase; returns what the client has read so far.
    std::function<std::string(vantor_test::RawClient&)> enter;
    /// Everything a client that half-closes in this phase has received once the server closes.
    std::string received_after_half_close;
    /// The one error the server may report when the client resets, or closes, in this phase.
    std::set<std::string> reset_errors;
    std::set<std::string> close_errors;
};

// Lets the server take in what was just sent, so that the phase has really begun.
std::string settle(std::string received = {}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return received;
}

const Phase phases[] = {
    {"DuringHead",
     [](auto& client) {
         client.send("GET /info HTTP/1.1\r\nHost: x\r\n");
         return settle();
     },
     "",
     {reset},
     {eof}},
    {"DuringBody",
     [](auto& client) {
         client.send("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n0123456789");
         return settle();
     },
     "",
     {reset},
     {eof}},
    {"DuringReply",
     [](auto& client) {
         client.send("GET /big/" + std::to_string(large_reply) + " HTTP/1.1\r\n\r\n");
         return settle(client.read_exactly(64 * 1024));
     },
     hostile::pattern_reply(large_reply),
     {reset, broken_pipe},
     // Unread bytes make the client's close a reset.
     {reset, broken_pipe}},
    {"BetweenRequests",
     [](auto& client) {
         client.send(hostile::info_request);
         return settle(client.read_exactly(hostile::info_reply.size()));
     },
     hostile::info_reply,
     {reset},
     {eof}},
    {"DuringDeferredReply",
     [](auto& client) {
         client.send("GET /work/800 HTTP/1.1\r\n\r\n");
         return settle();
     },
     hostile::work_reply,
     {reset, broken_pipe},
     // The reply is written into a closed peer, which answers with a reset; the next read
     // meets the end of file or the reset.
     {eof, reset, broken_pipe}},
    {"MidStream",
     [](auto& client) {
         client.send("GET /stream/" + std::to_string(large_reply) + " HTTP/1.1\r\n\r\n");
         return settle(client.read_exactly(256 * 1024));
     },
     hostile::pattern_reply(large_reply),
     {reset, broken_pipe},
     {reset, broken_pipe}},
};

// Phases by name only: their replies are megabytes long.
void PrintTo(const Phase& phase, std::ostream* out) {
    *out << phase.name;
}

enum class Action { reset, half_close, close };
const char* const action_names[] = {"Reset", "HalfClose", "Close"};

void PrintTo(Action action, std::ostream* out) {
    *out << action_names[static_cast<int>(action)];
}

using Case = std::tuple<Phase, Action>;

class Disconnect : public hostile::HostileTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Disconnect, ReportsOneFailureAndReleasesTheConnection) {
    const auto& [phase, action] = GetParam();
    // Two threads, so that a reply can meet the client's disconnect on another thread. The
    // deadlines lie beyond the time the server is given to let go.
    start_server({"--threads", "2", "--request-timeout", "25", "--content-timeout", "25"});

    std::set<std::string> allowed;
    {
        vantor_test::RawClient client(port());
        std::string received = phase.enter(client);
        switch (action) {
            case Action::reset:
                client.reset();
                allowed = phase.reset_errors;
                break;
            case Action::half_close:
                client.shutdown_send();
                received += client.read_until_closed(std::chrono::seconds(60));
                EXPECT_TRUE(client.closed()) << "the server did not close the connection";
                EXPECT_TRUE(hostile::same_bytes(phase.received_after_half_close, received));
                allowed = {eof};
                break;
            case Action::close:
                allowed = phase.close_errors;
                break;
        }
    }

    // The failure is reported before the connection's descriptor goes.
    const auto disconnected = std::chrono::steady_clock::now();
    wait_until_idle();
    const std::chrono::duration<double> held = std::chrono::steady_clock::now() - disconnected;
    EXPECT_LT(held.count(), 15.0) << "the connection was held until a deadline closed it";
    const hostile::ErrorCounts errors = new_errors();
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors.begin()->second, 1u) << errors.begin()->first;
    EXPECT_EQ(allowed.count(errors.begin()->first), 1u)
        << "unexpected error " << errors.begin()->first;
    expect_recovered(phase.name);
}

std::vector<Case> cases(bool failed_piece_then_final_send) {
    std::vector<Case> all;
    for (const Phase& phase : phases) {
        for (const Action action : {Action::reset, Action::half_close, Action::close}) {
            const bool mid_stream_failure =
                std::string(phase.name) == "MidStream" && action != Action::half_close;
            if (mid_stream_failure == failed_piece_then_final_send) {
                all.emplace_back(phase, action);
            }
        }
    }
    return all;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(std::get<0>(info.param).name) +
           action_names[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, Disconnect, ::testing::ValuesIn(cases(false)), case_name);

// A piece sent through `send` fails, then the final send of the same response follows: after
// a failed write Boost.Asio waits for the socket to become writable again, which on a broken
// connection may never happen, so the final send must fail at once with the piece's error
// rather than hold the connection until the reply's deadline.
INSTANTIATE_TEST_SUITE_P(FailedPieceThenFinalSend, Disconnect, ::testing::ValuesIn(cases(true)),
                         case_name);

}  // namespace
