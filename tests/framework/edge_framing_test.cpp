// Framing corners: a transfer coding beside a length, head lines a peer in front could read
// otherwise, an upgrade that arrives with more bytes behind it, and a deadline that has already
// passed when it is set.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A server with an echo and a route that a request hidden in a body would reach.
class HeadLines : public ::testing::Test {
  protected:
    void SetUp() override {
        test.server.resources["^/string$"]["POST"] = vantor_test::echo();
        test.server.resources["^/match/([0-9]+)$"]["GET"] = vantor_test::echo();
        test.server.resources["^/token$"]["GET"] = [](const auto& response, const auto& request) {
            *response << vantor_test::ok(request->version + " " +
                                         request->headers.find("X-Token")->second);
        };
        test.record_errors();
        test.start();
    }

    TestServer test;
};

// 36 bytes: what the lines below would make the body, were they read otherwise.
const std::string hidden = "GET /match/666 HTTP/1.1\r\nHost: s\r\n\r\n";

// Each gets one refusal, a close without a reply, and the request hidden in its body never
// runs.
TEST_F(HeadLines, LinesReadOtherwiseElsewhereAreProtocolErrorsWithoutReply) {
    const std::string start = "POST /string HTTP/1.1\r\nHost: a\r\n";
    const std::vector<std::string> heads = {
        start + "Junk\r\nContent-Length: 36\r\n\r\n",
        start + "Content-Length : 36\r\n\r\n",
        start + "Content-Length\t: 36\r\n\r\n",
        start + " Content-Length: 36\r\n\r\n",
        start + "X: y\r\n\tContent-Length: 36\r\n\r\n",
        start + "X: y\rContent-Length: 36\r\n\r\n",
        start + "Content-Length: 36\r\r\n\r\n",
        "POST /string HTTP/1.1\rContent-Length: 36\r\n\r\n",
    };
    for (std::size_t at = 0; at < heads.size(); ++at) {
        SCOPED_TRACE(testing::PrintToString(heads[at]));
        RawClient client(test.port());
        ASSERT_TRUE(client.send(heads[at] + hidden + hidden));
        client.shutdown_send();
        EXPECT_EQ(client.read_until_closed(), "");
        EXPECT_TRUE(client.closed());
        const auto errors = test.errors.wait_for(at + 1);
        ASSERT_EQ(errors.size(), at + 1);
        EXPECT_EQ(errors[at],
                  boost::system::errc::make_error_code(boost::system::errc::protocol_error));
    }
}

// A bare line feed ends a line and takes no byte with it: the length is 40, not 4, and the
// 40 bytes are the body, whatever they read like.
TEST_F(HeadLines, BareLineFeedEndsTheLineWithoutLosingAByte) {
    const std::string body = "abcd" + hidden;
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("POST /string HTTP/1.1\r\nHost: a\r\nContent-Length: 40\nX: y\r\n\r\n" + body));
    client.shutdown_send();
    EXPECT_EQ(client.read_until_closed(), vantor_test::echoed("POST", "/string", body));
    EXPECT_TRUE(client.closed());
}

// A field value and the version reach the handler whole over bare line feeds, and the empty
// line of a bare line feed (or of a CR LF after one) ends the head, pipelined or not.
TEST_F(HeadLines, HeadsOfBareLineFeedsAreServedWhole) {
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("GET /token HTTP/1.1\nX-Token: secret\n\n"
                    "GET /token HTTP/1.1\r\nX-Token: secret\n\r\n"
                    "GET /token HTTP/1.1\nX-Token: secret\r\n\n"));
    const std::string one = vantor_test::ok("1.1 secret");
    EXPECT_EQ(client.read_exactly(3 * one.size()), one + one + one);
}

// The head's last bytes come in a read of their own: the search that resumes finds the end
// that began in the previous read.
TEST_F(HeadLines, HeadEndSplitAcrossReadsIsFound) {
    const std::vector<std::string> endings = {"\n\n", "\n\r\n", "\r\n\n", "\r\n\r\n"};
    for (const auto& ending : endings) {
        for (std::size_t split = 1; split < ending.size(); ++split) {
            SCOPED_TRACE(testing::PrintToString(ending) + " split at " + std::to_string(split));
            RawClient client(test.port());
            ASSERT_TRUE(client.send("GET /match/1 HTTP/1.1\r\nHost: a" + ending.substr(0, split)));
            // Time for the server to read the first piece apart from the second.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(client.send(ending.substr(split)));
            const std::string reply = vantor_test::echoed("GET", "/match/1", "");
            EXPECT_EQ(client.read_exactly(reply.size()), reply);
        }
    }
}

// Heads sent in one write whose end falls on either side of where a read of the server stops
// (about 1 KiB, and 16 KiB beyond it), each with the next request behind it: both are served,
// whatever read the end and the next head fall in.
TEST_F(HeadLines, HeadEndAroundTheServersReadSizesIsFound) {
    const std::string start = "GET /match/1 HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    const std::string next = "GET /match/2 HTTP/1.1\r\n\r\n";
    const std::string first_reply = vantor_test::echoed("GET", "/match/1", "");
    const std::string second_reply = vantor_test::echoed("GET", "/match/2", "");
    for (const std::size_t around : {std::size_t{1024}, std::size_t{1024 + 16 * 1024}}) {
        for (std::size_t length = around - 5; length <= around + 5; ++length) {
            SCOPED_TRACE("head of " + std::to_string(length) + " bytes");
            RawClient client(test.port());
            const std::string pad(length - start.size() - end.size(), 'a');
            ASSERT_TRUE(client.send(start + pad + end + next));
            EXPECT_EQ(client.read_exactly(first_reply.size() + second_reply.size()),
                      first_reply + second_reply);
        }
    }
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
