// Framing on one connection: each request ends where its head and declared body end, and the
// bytes after it are the next request, however the client's writes cut them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::echoed;
using vantor_test::RawClient;
using vantor_test::TestServer;

// Long enough for the server to take in the bytes of one write before the next arrives; the
// outcome must not depend on it.
void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

class Pipeline : public testing::Test {
  protected:
    void SetUp() override {
        auto& echo = test.server.resources["^/echo(/[0-9]+)?$"];
        echo["GET"] = vantor_test::echo();
        echo["POST"] = vantor_test::echo();
        // Never a target of the tests' requests: reaching it means a body was read as a request.
        test.server.resources["^/evil$"]["GET"] = [this](const auto& response, const auto&) {
            ++smuggled;
            *response << vantor_test::ok("evil");
        };
        test.start();
    }

    void TearDown() override { EXPECT_EQ(smuggled.load(), 0); }

    std::atomic<int> smuggled{0};
    TestServer test;
};

TEST_F(Pipeline, TwoRequestsInOneWriteAnsweredInOrder) {
    RawClient client(test.port());
    ASSERT_TRUE(client.send(
        "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /echo HTTP/1.1\r\n\r\n"));
    const std::string expected = echoed("POST", "/echo", "hello") + echoed("GET", "/echo", "");
    EXPECT_EQ(client.read_exactly(expected.size()), expected);
}

TEST_F(Pipeline, SixteenRequestsInOneWriteAnsweredInOrder) {
    std::string requests;
    std::string expected;
    for (int i = 0; i < 16; ++i) {
        const std::string path = "/echo/" + std::to_string(i);
        if (i % 3 == 0) {
            requests += "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
            expected += echoed("GET", path, "");
        } else {
            const std::string body(static_cast<std::size_t>(i * 7), static_cast<char>('a' + i));
            requests += "POST " + path +
                        " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                        body;
            expected += echoed("POST", path, body);
        }
    }
    RawClient client(test.port());
    ASSERT_TRUE(client.send(requests));
    EXPECT_EQ(client.read_exactly(expected.size()), expected);
}

TEST_F(Pipeline, BodySplitAcrossWrites) {
    RawClient client(test.port());
    ASSERT_TRUE(client.send("POST /echo/1 HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123"));
    pause();
    ASSERT_TRUE(client.send("456"));
    pause();
    // The end of the body and the whole next request in one write.
    ASSERT_TRUE(client.send("789GET /echo/2 HTTP/1.1\r\n\r\n"));
    const std::string expected =
        echoed("POST", "/echo/1", "0123456789") + echoed("GET", "/echo/2", "");
    EXPECT_EQ(client.read_exactly(expected.size()), expected);
}

TEST_F(Pipeline, NextHeadArrivesPartlyWithThePreviousRequest) {
    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /echo/1 HTTP/1.1\r\n\r\nPOST /echo/2 HTTP/1.1\r\nConte"));
    pause();
    ASSERT_TRUE(client.send("nt-Length: 3\r\n\r\nab"));
    pause();
    ASSERT_TRUE(client.send("cGET /echo/3 HT"));
    pause();
    ASSERT_TRUE(client.send("TP/1.1\r\n\r\n"));
    const std::string expected = echoed("GET", "/echo/1", "") + echoed("POST", "/echo/2", "abc") +
                                 echoed("GET", "/echo/3", "");
    EXPECT_EQ(client.read_exactly(expected.size()), expected);
}

TEST_F(Pipeline, BodyThatReadsLikeARequestIsOnlyABody) {
    const std::string inner = "GET /evil HTTP/1.1\r\n\r\n";
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(inner.size()) +
                    "\r\n\r\n" + inner + "GET /echo HTTP/1.1\r\n\r\n"));
    const std::string expected = echoed("POST", "/echo", inner) + echoed("GET", "/echo", "");
    EXPECT_EQ(client.read_exactly(expected.size()), expected);
}

TEST_F(Pipeline, HeadLineWithoutColonEndsTheConnectionWithoutServingAnything) {
    // "X" has no colon: a reader that ended the head there would take the lines after it for
    // the body. Neither the request nor the one behind it is served.
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\nX\r\nY: 1\r\n\r\nabcGET /echo "
                    "HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
}

TEST_F(Pipeline, RequestsAfterAClosingOneAreNotServed) {
    RawClient client(test.port());
    ASSERT_TRUE(client.send(
        "GET /echo/1 HTTP/1.1\r\nConnection: close\r\n\r\nGET /echo/2 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_until_closed(), echoed("GET", "/echo/1", ""));
    EXPECT_TRUE(client.closed());
}

// Replies to requests that came together may leave together, but never wait for a reply kept
// by its handler or sent in pieces, and the bytes are those of each reply in turn.
TEST_F(Pipeline, RepliesOfEveryKindInOneWriteKeepTheirBytesAndOrder) {
    std::vector<std::thread> releasers;
    auto& routes = test.server.resources;
    routes["^/now/[0-9]$"]["GET"] = [](const auto& response, const auto& request) {
        *response << vantor_test::ok(request->path);
    };
    routes["^/later$"]["GET"] = [&releasers](auto response, const auto&) {
        releasers.emplace_back([response = std::move(response)]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            *response << vantor_test::ok("later");
            response.reset();
        });
    };
    routes["^/pieces$"]["GET"] = [this](const auto& response, const auto&) {
        *response << "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc";
        test.server.send(response,
                         [response](const boost::system::error_code&) { *response << "def"; });
    };
    routes["^/last$"]["GET"] = [](const auto& response, const auto&) {
        *response << vantor_test::ok("last");
        response->close_after_reply = true;
    };

    RawClient client(test.port());
    std::string requests;
    for (const char* path :
         {"/now/1", "/later", "/now/2", "/now/3", "/pieces", "/now/4", "/last", "/now/5"}) {
        requests += std::string("GET ") + path + " HTTP/1.1\r\n\r\n";
    }
    ASSERT_TRUE(client.send(requests));
    const std::string expected = vantor_test::ok("/now/1") + vantor_test::ok("later") +
                                 vantor_test::ok("/now/2") + vantor_test::ok("/now/3") +
                                 "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef" +
                                 vantor_test::ok("/now/4") + vantor_test::ok("last");
    EXPECT_EQ(client.read_until_closed(), expected);
    for (auto& releaser : releasers) {
        releaser.join();
    }
}

}  // namespace
