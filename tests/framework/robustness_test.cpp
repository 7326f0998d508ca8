// Nothing a client sends may crash or stop the server, and what it buffers for one request is
// bounded by configuration.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "error_counts.hpp"
#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::answer;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;
using vantor_test::wait_for_errors;

constexpr std::size_t MiB = 1024 * 1024;

// Gives up a send that the server stops reading after 10 s instead of blocking for ever.
void bound_sends(RawClient& client) {
    timeval limit{10, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool serves_a_new_connection(const TestServer& test) {
    RawClient client(test.port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    return client.read_exactly(ok("ok").size()) == ok("ok");
}

// The reply when a connection is dropped: nothing, then the connection closes.
void expect_dropped(RawClient& client) {
    EXPECT_EQ(client.read_until_closed(std::chrono::seconds(10)), "");
    EXPECT_TRUE(client.closed());
}

class Robustness : public testing::Test {
  protected:
    void SetUp() override {
        test.server.resources["^/$"]["GET"] = answer("ok");
        // Reports the length of the captured tail of the path and of the X-Big field.
        test.server.resources["^/files/(.*)$"]["GET"] = [](const auto& response,
                                                           const auto& request) {
            const auto big = request->headers.find("X-Big");
            *response << ok(std::to_string(request->route_match[1].length()) + " " +
                            std::to_string(big == request->headers.end() ? 0 : big->second.size()));
        };
        test.record_errors();
    }

    TestServer test;
};

TEST_F(Robustness, NonStandardExceptionDropsOnlyItsConnection) {
    test.server.resources["^/bad$"]["GET"] = [](const auto& response, const auto&) {
        *response << "HTTP/1.1 200 partial";
        throw 42;
    };
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /bad HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
    expect_dropped(client);
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0],
              boost::system::errc::make_error_code(boost::system::errc::state_not_recoverable));
    EXPECT_TRUE(serves_a_new_connection(test));
}

struct HeadSizeCase {
    std::size_t size;  // bytes of the head, blank line included
    bool served;
};

TEST_F(Robustness, HeadsUpToTheConfiguredSizeAreServed) {
    test.server.config.max_head_size = 1024;
    test.server.config.request_timeout = 60;
    test.start();
    const std::string start = "GET /files/x HTTP/1.1\r\nX-Big: ";
    const std::vector<HeadSizeCase> cases = {
        {1023, true}, {1024, true}, {1025, false}, {4096, false}};
    std::size_t dropped = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.size);
        const std::size_t value = row.size - start.size() - 4;
        RawClient client(test.port());
        ASSERT_TRUE(client.send(start + std::string(value, 'v') + "\r\n\r\n"));
        if (row.served) {
            const std::string expected = ok("1 " + std::to_string(value));
            EXPECT_EQ(client.read_exactly(expected.size()), expected);
        } else {
            expect_dropped(client);
            ++dropped;
            EXPECT_EQ(wait_for_errors(test.errors, boost::asio::error::message_size, dropped),
                      dropped);
        }
    }
}

TEST_F(Robustness, HeadThatDoesNotEndWithinTheLimitIsDroppedAtOnce) {
    test.server.config.max_head_size = 1024;
    // Far beyond the test's patience: the drop must come from the size, not from the clock.
    test.server.config.request_timeout = 60;
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /files/x HTTP/1.1\r\nX-Big: " + std::string(2000, 'v')));
    expect_dropped(client);
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], boost::asio::error::message_size);
}

TEST_F(Robustness, LimitAppliesToAHeadThatCameWithThePreviousRequest) {
    test.server.config.max_head_size = 1024;
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\nGET /files/x HTTP/1.1\r\nX-Big: " +
                            std::string(2000, 'v') + "\r\n\r\n"));
    EXPECT_EQ(client.read_until_closed(), ok("ok"));
    EXPECT_TRUE(client.closed());
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], boost::asio::error::message_size);
}

TEST_F(Robustness, MebibytePathAndHeaderLineDroppedUnderTheDefaultLimit) {
    test.start();
    const std::vector<std::string> requests = {
        "GET /files/" + std::string(MiB, 'p') + " HTTP/1.1\r\n\r\n",
        "GET /files/x HTTP/1.1\r\nX-Big: " + std::string(MiB, 'v') + "\r\n\r\n"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        RawClient client(test.port());
        bound_sends(client);
        // The server may reset the connection before all of it is sent.
        client.send(requests[i]);
        expect_dropped(client);
        const auto errors = test.errors.wait_for(i + 1);
        ASSERT_EQ(errors.size(), i + 1);
        EXPECT_EQ(errors[i], boost::asio::error::message_size);
    }
    EXPECT_TRUE(serves_a_new_connection(test));
}

TEST_F(Robustness, LongPathsAreMatchedWhenTheLimitAllowsThem) {
    test.server.config.max_head_size = 4 * MiB;
    test.start();
    // Both sides of the length at which matching changes engine mode, then a mebibyte.
    for (const std::size_t tail : {1000UL, 1017UL, 1018UL, 1019UL, 5000UL, MiB}) {
        SCOPED_TRACE(tail);
        RawClient client(test.port());
        bound_sends(client);
        ASSERT_TRUE(client.send("GET /files/" + std::string(tail, 'p') + " HTTP/1.1\r\n\r\n"));
        const std::string expected = ok(std::to_string(tail) + " 0");
        EXPECT_EQ(client.read_exactly(expected.size(), std::chrono::seconds(30)), expected);
    }
    {
        RawClient client(test.port());
        bound_sends(client);
        ASSERT_TRUE(
            client.send("GET /files/x HTTP/1.1\r\nX-Big: " + std::string(MiB, 'v') + "\r\n\r\n"));
        const std::string expected = ok("1 " + std::to_string(MiB));
        EXPECT_EQ(client.read_exactly(expected.size(), std::chrono::seconds(30)), expected);
    }
    EXPECT_TRUE(serves_a_new_connection(test));
    // Only the clients closing their served connections are heard of.
    for (const auto& error : test.errors.snapshot()) {
        EXPECT_EQ(error, boost::asio::error::eof);
    }
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

TEST_F(Robustness, TenMebibyteHeadIsCutOffEarlyAndMemoryStaysSmall) {
    test.start();
    ASSERT_TRUE(serves_a_new_connection(test));
    // Made and touched before the baseline, so that the client's own copy does not count.
    const std::string flood = "GET /files/" + std::string(10 * MiB, 'p');
    const std::size_t before = resident_bytes();
    ASSERT_GT(before, 0U);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RawClient client(test.port());
        bound_sends(client);
        std::size_t sent = 0;
        while (sent < flood.size()) {
            const ssize_t n =
                ::send(client.fd(), flood.data() + sent,
                       std::min<std::size_t>(64 * 1024, flood.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        // What was taken before the reset is what the two kernels' socket buffers held.
        EXPECT_LT(sent, flood.size() / 2);
        expect_dropped(client);
    }
    EXPECT_EQ(wait_for_errors(test.errors, boost::asio::error::message_size, 3), 3U);
    // The server stops reading a head at max_head_size (64 KiB) and then closes, so it holds
    // at most that plus one read's worth per connection; the rest of the flood waits in kernel
    // socket buffers, which are not part of this process's resident memory.
    EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), 8 * MiB);
    EXPECT_TRUE(serves_a_new_connection(test));
}

}  // namespace
