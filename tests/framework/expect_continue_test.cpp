// "Expect: 100-continue": the interim reply goes out exactly when a client holds its body back
// for it, and never in front of a reply, a refusal or a request that does not ask for it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::echoed;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;

const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";

class ExpectContinue : public testing::Test {
  protected:
    void SetUp() override {
        test.server.resources["^/echo$"]["POST"] = vantor_test::echo();
        test.server.resources["^/$"]["GET"] = vantor_test::answer("next");
        test.server.config.max_content_length = 1000;
    }

    TestServer test;
};

struct Row {
    std::string head;
    std::string body;
    bool continued;  // whether the client is told to go on before it sends the body
};

// Sends the head, then, once told to go on (or at once where it is not told), the body, then a
// request behind it; the client must receive exactly what the row says.
void converse(unsigned short port, const Row& row) {
    SCOPED_TRACE(testing::PrintToString(row.head));
    RawClient client(port);
    ASSERT_TRUE(client.send(row.head));
    if (row.continued) {
        ASSERT_EQ(client.read_exactly(interim.size()), interim);
    }
    ASSERT_TRUE(client.send(row.body + "GET / HTTP/1.1\r\n\r\n"));
    const std::string replies = echoed("POST", "/echo", "hello") + ok("next");
    EXPECT_EQ(client.read_exactly(replies.size()), replies);
}

TEST_F(ExpectContinue, SentOnlyWhenTheBodyIsHeldBackForIt) {
    const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
    const std::vector<Row> rows = {
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "hello", true},
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nexpect: 100-Continue \r\n\r\n", "hello",
         true},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
         chunked, true},
        {"POST /echo HTTP/1.2\r\nContent-Length: 5\r\nExpect: 100-CONTINUE\r\n\r\n", "hello", true},
        // Part of the body came with the head: the client is waiting all the same.
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhe", "llo", true},
        // The body came with the head: the client did not wait.
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello", "",
         false},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n" +
             chunked,
         "", false},
        // No such expectation, or one of a version that does not know it.
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "hello", false},
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 200-ok\r\n\r\n", "hello", false},
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continued\r\n\r\n", "hello",
         false},
    };
    test.start();
    for (const auto& row : rows) {
        converse(test.port(), row);
    }

    // HTTP/1.0 has no interim replies; its connection ends after the reply.
    RawClient old(test.port());
    ASSERT_TRUE(
        old.send("POST /echo HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(old.send("hello"));
    EXPECT_EQ(old.read_until_closed(), echoed("POST", "/echo", "hello"));
}

TEST_F(ExpectContinue, NotSentWhenTheConfigurationTurnsItOff) {
    test.server.config.send_continue = false;
    test.start();
    converse(test.port(),
             {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "hello",
              false});
    converse(test.port(),
             {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
              "5\r\nhello\r\n0\r\n\r\n", false});
}

TEST_F(ExpectContinue, NotSentToARequestAboutToBeRefused) {
    test.record_errors();
    test.start();
    const std::vector<std::string> heads = {
        "POST /echo HTTP/1.1\r\nContent-Length: 1001\r\nExpect: 100-continue\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
        "Expect: 100-continue\r\n\r\n",
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\nExpect: 100-continue\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: x\r\nExpect: 100-continue\r\n\r\n",
        // The chunk that came with the head is already over the limit.
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
        "3E9\r\n",
    };
    for (std::size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(heads[i]));
        RawClient client(test.port());
        ASSERT_TRUE(client.send(heads[i]));
        EXPECT_EQ(client.read_until_closed(), "");
        EXPECT_TRUE(client.closed());
        EXPECT_EQ(test.errors.wait_for(i + 1).size(), i + 1);
    }
}

}  // namespace
