// Framing corners: a transfer coding beside a length, an upgrade that arrives with more bytes
// behind it, and a deadline that has already passed when it is set.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::RawClient;
using vantor_test::TestServer;

// A length beside a transfer coding: two readings of where the body ends. Neither the body nor
// the request hidden behind it is served.
TEST(EdgeFraming, TransferEncodingBesideContentLengthIsAProtocolError) {
    TestServer test;
    test.server.resources["^/echo$"]["POST"] = vantor_test::echo();
    test.record_errors();
    test.start();

    RawClient client(test.port());
    client.send(
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
        "hello"
        "POST /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], boost::system::errc::make_error_code(boost::system::errc::protocol_error));
}

// The hook receives the connection with every byte the client sent behind the upgrade request.
TEST(EdgeFraming, UpgradeHookGetsTheBytesThatCameBehindTheRequest) {
    TestServer test;
    std::promise<std::string> handed_over;
    test.server.upgrade_hook = [&](std::shared_ptr<Vantor::Server::socket_type>,
                                   std::shared_ptr<Vantor::Server::Request> request) {
        handed_over.set_value(request->body.read_all());
    };
    test.start();

    RawClient client(test.port());
    client.send(
        "GET /chat HTTP/1.1\r\nUpgrade: example\r\nContent-Length: 2\r\n\r\nabFRAME1FRAME2");
    auto body = handed_over.get_future();
    ASSERT_EQ(body.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(body.get(), "abFRAME1FRAME2");
}

// A negative count of seconds puts the deadline in the past: the connection ends at once.
TEST(EdgeFraming, DeadlineInThePastClosesTheConnectionAtOnce) {
    TestServer test;
    test.server.config.request_timeout = -1;
    test.server.resources["^/$"]["GET"] = vantor_test::answer("unreachable");
    test.record_errors();
    test.start();

    RawClient client(test.port());
    const auto started = std::chrono::steady_clock::now();
    const std::string received = client.read_until_closed(std::chrono::seconds(5));
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(received, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(test.errors.wait_for(1).size(), 1u);
}

}  // namespace
