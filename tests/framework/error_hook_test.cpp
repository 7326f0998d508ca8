// What reaches the error hook when a connection fails, and with which code. Timeouts have
// their own tests; refused lengths and failing handlers are tested with framing and replies.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::answer;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;

// Bounds each wait on a future, so that a hook or handler that is not called fails the test
// instead of hanging it.
constexpr auto patience = std::chrono::seconds(5);

// Two clients in turn end their sending side before a head is complete, one after no bytes at all
// and one inside a field name. Both count as end of file, and neither gets a byte back.
TEST(ErrorHook, HeadReadReportsEndOfFileFromAClientThatCloses) {
    TestServer test;
    test.record_errors();
    test.start();

    RawClient silent(test.port());
    silent.shutdown_send();
    EXPECT_EQ(silent.read_until_closed(), "");
    EXPECT_TRUE(silent.closed());
    RawClient partial(test.port());
    // No blank line follows, so the server is still reading the head when the end arrives.
    ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHo"));
    partial.shutdown_send();
    EXPECT_EQ(partial.read_until_closed(), "");

    const auto errors = test.errors.wait_for(2);
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[0], boost::asio::error::eof);
    EXPECT_EQ(errors[1], boost::asio::error::eof);
}

TEST(ErrorHook, ClientClosingBetweenRequestsIsEndOfFileOnTheWaitingHead) {
    TestServer test;
    test.record_errors();
    test.server.resources["^/$"]["GET"] = answer("ok");
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    // Reads just the reply's length, since the connection stays open and reading until its close
    // would not end here.
    ASSERT_EQ(client.read_exactly(ok("ok").size()), ok("ok"));
    // Serving a request is no error in itself; the hook hears only of the read for the next head,
    // once the client ends its side.
    EXPECT_TRUE(test.errors.snapshot().empty());
    client.shutdown_send();
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], boost::asio::error::eof);
}

TEST(ErrorHook, HeadReadReportsAReset) {
    TestServer test;
    test.record_errors();
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET / HT"));
    // Let the bytes arrive first, so that the reset meets a read already pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.reset();
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], boost::asio::error::connection_reset);
}

TEST(ErrorHook, BodyReadReportsAClientClosingMidBodyWithItsRequest) {
    TestServer test;
    // Atomic because the handler would count on a server thread while the test reads it here.
    std::atomic<int> served{0};
    test.server.resources["^/upload$"]["POST"] = [&served](const auto& response, const auto&) {
        ++served;
        *response << ok("done");
    };
    // Carries the hook's arguments to the test thread. A promise takes one value and throws on a
    // second, so this relies on a single report.
    std::promise<std::pair<std::string, boost::system::error_code>> reported;
    test.server.error_hook = [&reported](auto request, const boost::system::error_code& error) {
        reported.set_value({request->path, error});
    };
    test.start();

    RawClient client(test.port());
    // The head promises 10 bytes and only 3 follow, so the body read still lacks 7 when the client
    // stops sending.
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n012"));
    client.shutdown_send();
    EXPECT_EQ(client.read_until_closed(), "");
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    const auto [path, error] = future.get();
    // The head was parsed before the body failed, so the hook gets the request with its path
    // filled in.
    EXPECT_EQ(path, "/upload");
    EXPECT_EQ(error, boost::asio::error::eof);
    // A request whose body is cut short must not reach its route.
    EXPECT_EQ(served.load(), 0);
}

TEST(ErrorHook, FinalSendFailsWhenTheHandlerKeepsTheResponsePastTheContentTimeout) {
    TestServer test;
    test.record_errors();
    // One second, so that the deadline passes while the test still holds the response.
    test.server.config.content_timeout = 1;
    std::promise<std::shared_ptr<Vantor::Server::Response>> kept;
    // The handler returns without writing; the copy it hands over keeps the reply unfinished.
    test.server.resources["^/slow$"]["GET"] = [&kept](const auto& response, const auto&) {
        kept.set_value(response);
    };
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\n\r\n"));
    auto future = kept.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    // Moves the pointer out of the shared state, so no copy left there can keep the response alive
    // past the reset below.
    auto response = future.get();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited.count(), 3.0);
    // The deadline's own close is not reported, so the one error counted below belongs to the
    // final send.
    EXPECT_TRUE(test.errors.snapshot().empty());

    // The reply, finished late on this thread, meets a closed connection.
    *response << ok("late");
    // Dropping the pointer ends the reply and sets off its final send, on a socket that is already
    // closed.
    response.reset();
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], boost::asio::error::bad_descriptor);
}

}  // namespace
