// Time limits on a connection: for a head, for the rest of a body, and none when set to 0.
// Times are asserted as wide ranges: the machine is shared and the builds may be sanitized.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::echoed;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether the connection is still open after `wait`, with nothing received meanwhile.
bool stays_open(RawClient& client, std::chrono::milliseconds wait) {
    // closed() is read after the wait, since a connection dropped without data also gives an empty
    // string and would otherwise pass as open.
    return client.read_until_closed(wait).empty() && !client.closed();
}

// A closed socket fails the pending read in one of these ways.
bool is_closed_by_timeout(const boost::system::error_code& error) {
    return error == boost::asio::error::operation_aborted ||
           error == boost::asio::error::bad_descriptor;
}

// SetUp leaves the server unstarted, so that a test can change limits or add routes before it
// calls start(). Both limits are 1 s unless a test overrides them.
class Timeouts : public testing::Test {
  protected:
    void SetUp() override {
        test.server.resources["^/echo$"]["POST"] = vantor_test::echo();
        test.server.resources["^/$"]["GET"] = vantor_test::answer("ok");
        test.record_errors();
        test.server.config.request_timeout = 1;
        test.server.config.content_timeout = 1;
    }

    TestServer test;
};

TEST_F(Timeouts, SilentClientIsCutOffAfterTheRequestTimeout) {
    test.start();
    // Taken before connecting, so the measured span can't be shorter than the server's own wait.
    // The bounds leave 0.2 s of slack below the 1 s limit and 2 s above it.
    const auto start = Clock::now();
    RawClient client(test.port());
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
    EXPECT_GT(seconds_since(start), 0.8);
    EXPECT_LT(seconds_since(start), 3.0);
    // The client may see the close before the server has recorded its error, so the list is
    // awaited. The size check is an ASSERT because errors[0] is read next.
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(is_closed_by_timeout(errors[0])) << errors[0].message();
}

TEST_F(Timeouts, HeadTimeCountsFromWhenReadingBeganNotFromTheLastByte) {
    test.start();
    const auto start = Clock::now();
    RawClient client(test.port());
    // 50 bytes at 200 ms each would take about 10 s. A limit counted from the start of reading
    // ends the loop after about five bytes, while one renewed by each byte would overrun the 3 s
    // bound.
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: abcdefghijklmnopqrstuvwxyz";
    // One byte every 200 ms: each keeps the client busy, none completes the head.
    for (char byte : head) {
        // stays_open also paces the loop. It is needed beside send, because a write to a
        // connection the peer has just closed can still succeed locally.
        if (!client.send(std::string(1, byte)) ||
            !stays_open(client, std::chrono::milliseconds(200))) {
            break;
        }
    }
    EXPECT_TRUE(client.closed());
    EXPECT_GT(seconds_since(start), 0.8);
    EXPECT_LT(seconds_since(start), 3.0);
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(is_closed_by_timeout(errors[0])) << errors[0].message();
}

TEST_F(Timeouts, KeptConnectionIdleAfterItsReplyIsCutOff) {
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(client.read_exactly(ok("ok").size()), ok("ok"));
    // The server may have begun timing the idle connection before the client finished reading the
    // reply, so the lower bound is 0.7 s here rather than 0.8 s.
    const auto start = Clock::now();
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
    EXPECT_GT(seconds_since(start), 0.7);
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST_F(Timeouts, EachPhaseHasATimerOfItsOwn) {
    test.start();
    // Five requests over about 2.5 s, each with a body that arrives after its head: a timer
    // of an earlier phase that still closed the socket would cut this connection.
    RawClient client(test.port());
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\n"));
        // This pause falls under the content limit, the 400 ms one below under the request limit.
        // Both are well short of 1 s, so a timer restarted for its phase has no cause to fire.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(client.send("abc"));
        ASSERT_EQ(client.read_exactly(echoed("POST", "/echo", "abc").size()),
                  echoed("POST", "/echo", "abc"));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_TRUE(test.errors.snapshot().empty());
}

TEST_F(Timeouts, MissingBodyIsCutOffAfterTheContentTimeout) {
    // Set far beyond the 3 s bound, so that a close within it points to the content limit.
    test.server.config.request_timeout = 60;
    test.start();
    RawClient client(test.port());
    // 3 of the 10 declared bytes arrive, so 7 stay missing; the empty read below also shows that
    // the partial body got no reply.
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n012"));
    const auto start = Clock::now();
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
    EXPECT_GT(seconds_since(start), 0.7);
    EXPECT_LT(seconds_since(start), 3.0);
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(is_closed_by_timeout(errors[0])) << errors[0].message();
}

TEST_F(Timeouts, ZeroRequestTimeoutLeavesIdleConnectionsOpen) {
    test.server.config.request_timeout = 0;
    test.start();
    RawClient client(test.port());
    // content_timeout is still 1 here, so 2 s of silence also shows that an idle connection does
    // not fall under that limit.
    EXPECT_TRUE(stays_open(client, std::chrono::milliseconds(2000)));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(client.read_exactly(ok("ok").size()), ok("ok"));
    // Likewise between two requests.
    EXPECT_TRUE(stays_open(client, std::chrono::milliseconds(2000)));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_exactly(ok("ok").size()), ok("ok"));
    EXPECT_TRUE(test.errors.snapshot().empty());
}

TEST_F(Timeouts, ZeroContentTimeoutWaitsForSlowBodiesAndSlowHandlers) {
    test.server.config.content_timeout = 0;
    // The handler passes its response out through this promise, which leaves the request
    // unanswered until the test lets go. A promise takes one value, so a second request to this
    // route would make set_value throw.
    std::promise<std::shared_ptr<Vantor::Server::Response>> kept;
    test.server.resources["^/keep$"]["GET"] = [&kept](const auto& response, const auto&) {
        kept.set_value(response);
    };
    test.start();

    RawClient slow_handler(test.port());
    ASSERT_TRUE(slow_handler.send("GET /keep HTTP/1.1\r\n\r\n"));
    auto future = kept.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto response = future.get();
    RawClient slow_body(test.port());
    ASSERT_TRUE(slow_body.send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\n"));

    EXPECT_TRUE(stays_open(slow_body, std::chrono::milliseconds(2000)));
    ASSERT_TRUE(slow_body.send("abc"));
    EXPECT_EQ(slow_body.read_exactly(echoed("POST", "/echo", "abc").size()),
              echoed("POST", "/echo", "abc"));

    EXPECT_TRUE(stays_open(slow_handler, std::chrono::milliseconds(100)));
    *response << ok("late");
    // No send() is called: the reply follows once the response is released. future.get() moved the
    // pointer out of the shared state, so the promise keeps no copy that would hold it back.
    response.reset();
    EXPECT_EQ(slow_handler.read_exactly(ok("late").size()), ok("late"));
    EXPECT_TRUE(test.errors.snapshot().empty());
}

// With a per-send deadline, a stream that keeps sending outlives `content_timeout`; one that
// stops is closed once the deadline after its last send has passed.
TEST_F(Timeouts, EachSendRenewsThePerSendDeadline) {
    test.server.config.send_idle_timeout = 1;
    std::promise<std::shared_ptr<Vantor::Server::Response>> kept;
    test.server.resources["^/events$"]["GET"] = [&kept](const auto& response, const auto&) {
        *response << "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
        kept.set_value(response);
    };
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /events HTTP/1.1\r\n\r\n"));
    auto future = kept.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto response = future.get();
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
    // Ten sends, 200 ms apart: twice the content timeout in all.
    for (int event = 0; event < 10; ++event) {
        const std::string line = "data: " + std::to_string(event) + "\n\n";
        expected += line;
        *response << line;
        // Waiting for the callback pins a failure to its event. The callback holds `sent` by
        // reference, so get() must return before the iteration ends.
        std::promise<boost::system::error_code> sent;
        test.server.send(
            response, [&sent](const boost::system::error_code& error) { sent.set_value(error); });
        ASSERT_FALSE(sent.get_future().get());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Taken after the final 200 ms pause, when roughly 0.8 s of the 1 s deadline is left; hence
    // the 0.5 s lower bound.
    const auto last_send = Clock::now();
    EXPECT_EQ(client.read_until_closed(std::chrono::seconds(5)), expected);
    EXPECT_TRUE(client.closed());
    EXPECT_GT(seconds_since(last_send), 0.5);
    EXPECT_LT(seconds_since(last_send), 3.5);
    response.reset();
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(is_closed_by_timeout(errors[0])) << errors[0].message();
}

// Timeouts too large for the clock mean "very long": none of them may wrap around to a
// deadline in the past and close the connection at once.
class HugeTimeouts : public testing::TestWithParam<std::int64_t> {};

// Covers the waits for a head, for a body and for the next request. 300 ms is enough for each,
// because a wrapped deadline would already have passed when its timer was set.
TEST_P(HugeTimeouts, DoNotCloseTheConnection) {
    TestServer test;
    test.server.resources["^/echo$"]["POST"] = vantor_test::echo();
    test.record_errors();
    test.server.config.request_timeout = GetParam();
    test.server.config.content_timeout = GetParam();
    test.start();

    const std::string head = "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
    RawClient client(test.port());
    EXPECT_TRUE(stays_open(client, std::chrono::milliseconds(300))) << "before the head";
    ASSERT_TRUE(client.send(head));
    EXPECT_TRUE(stays_open(client, std::chrono::milliseconds(300))) << "before the body";
    ASSERT_TRUE(client.send("abc"));
    EXPECT_EQ(client.read_exactly(echoed("POST", "/echo", "abc").size()),
              echoed("POST", "/echo", "abc"));
    EXPECT_TRUE(stays_open(client, std::chrono::milliseconds(300))) << "between requests";
    ASSERT_TRUE(client.send(head + "xyz"));
    EXPECT_EQ(client.read_exactly(echoed("POST", "/echo", "xyz").size()),
              echoed("POST", "/echo", "xyz"));
    EXPECT_TRUE(test.errors.snapshot().empty());
}

// A signed 64-bit nanosecond count ends near 9.2e18. 2^31 s is about 2.1e18 ns and fits, but is
// one more than signed 32-bit seconds can hold. 2^34 s is about 1.7e19 ns and would wrap to about
// -1.3e18; the maximum would wrap to -1e9, a deadline one second ago.
INSTANTIATE_TEST_SUITE_P(Seconds, HugeTimeouts,
                         testing::Values(std::int64_t{1} << 31, std::int64_t{1} << 34,
                                         std::int64_t{1} << 40,
                                         std::numeric_limits<std::int64_t>::max()));

}  // namespace
