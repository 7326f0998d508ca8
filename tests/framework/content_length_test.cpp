// "Content-Length": which values delimit a body, and what a server does with the others.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include <vantor/detail/content_length.hpp>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::echoed;
using vantor_test::RawClient;
using vantor_test::TestServer;

struct LengthCase {
    std::string value;
    std::optional<std::uint64_t> length;
};

TEST(ContentLength, AcceptsOnlyDecimalDigitsWithinSixtyFourBits) {
    const std::vector<LengthCase> cases = {
        {"0", 0},
        {"5", 5},
        {"005", 5},
        {" 5", 5},
        {"5 ", 5},
        {"\t5\t", 5},
        {" \t 12 \t ", 12},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"184467440737095516150", std::nullopt},
        {"12abc", std::nullopt},
        {"abc", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"5,5", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"\t", std::nullopt},
        // Only spaces and tabs surround the digits; other white space is refused.
        {"5\r", std::nullopt},
        {"\v5", std::nullopt},
        {"\n5", std::nullopt},
        {"5\f", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.value));
        EXPECT_EQ(Vantor::detail::parse_content_length(row.value), row.length);
    }
}

// A server that echoes POST bodies on "/echo" and records its error hook.
class ContentLengthServer : public testing::Test {
  protected:
    void SetUp() override {
        test.server.resources["^/echo$"]["POST"] = vantor_test::echo();
        test.record_errors();
    }

    TestServer test;
};

TEST_F(ContentLengthServer, AcceptedValuesDelimitTheBody) {
    test.start();
    RawClient client(test.port());
    const std::vector<std::string> values = {"5", "005", " 5", "5 ", "\t5", "5\t"};
    for (const auto& value : values) {
        SCOPED_TRACE(testing::PrintToString(value));
        ASSERT_TRUE(
            client.send("POST /echo HTTP/1.1\r\nContent-Length:" + value + "\r\n\r\nhello"));
        EXPECT_EQ(client.read_exactly(echoed("POST", "/echo", "hello").size()),
                  echoed("POST", "/echo", "hello"));
    }
    // A name in any letter case is the same field.
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\ncontent-LENGTH: 2\r\n\r\nhi"));
    EXPECT_EQ(client.read_exactly(echoed("POST", "/echo", "hi").size()),
              echoed("POST", "/echo", "hi"));
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(client.read_exactly(echoed("POST", "/echo", "").size()), echoed("POST", "/echo", ""));
    EXPECT_TRUE(test.errors.snapshot().empty());
}

TEST_F(ContentLengthServer, RefusedValuesCloseWithoutReplyAndReportProtocolError) {
    test.start();
    // None of these has its body sent: a lenient reading (12abc as 12, -1 as 2^64 - 1) would
    // wait for one instead of closing.
    const std::vector<std::string> values = {
        "12abc", "-1", "+5", "0x10", "", "18446744073709551616", "abc", "1 2"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(values[i]));
        RawClient client(test.port());
        ASSERT_TRUE(
            client.send("POST /echo HTTP/1.1\r\nContent-Length: " + values[i] + "\r\n\r\n"));
        EXPECT_EQ(client.read_until_closed(), "");
        EXPECT_TRUE(client.closed());
        const auto errors = test.errors.wait_for(i + 1);
        ASSERT_EQ(errors.size(), i + 1);
        EXPECT_EQ(errors.back(),
                  boost::system::errc::make_error_code(boost::system::errc::protocol_error));
    }
}

TEST_F(ContentLengthServer, SeveralFieldsAcceptedOnlyWhenEqual) {
    test.start();
    // Both clients stay open to the end, so that the only error reported is the refusal.
    RawClient equal(test.port());
    ASSERT_TRUE(
        equal.send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc"));
    EXPECT_EQ(equal.read_exactly(echoed("POST", "/echo", "abc").size()),
              echoed("POST", "/echo", "abc"));

    RawClient different(test.port());
    ASSERT_TRUE(different.send(
        "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"));
    EXPECT_EQ(different.read_until_closed(), "");
    EXPECT_TRUE(different.closed());
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], boost::system::errc::make_error_code(boost::system::errc::protocol_error));
}

TEST_F(ContentLengthServer, LengthAboveTheConfiguredLimitDropsBeforeReadingTheBody) {
    test.server.config.max_content_length = 10;
    test.start();
    RawClient within(test.port());
    ASSERT_TRUE(within.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"));
    EXPECT_EQ(within.read_exactly(echoed("POST", "/echo", "0123456789").size()),
              echoed("POST", "/echo", "0123456789"));

    // Only the head is sent: the server must not wait for a body it will not take (the body
    // timeout is 300 s by default).
    RawClient above(test.port());
    ASSERT_TRUE(above.send("POST /echo HTTP/1.1\r\nContent-Length: 11\r\n\r\n"));
    EXPECT_EQ(above.read_until_closed(), "");
    EXPECT_TRUE(above.closed());
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], boost::asio::error::message_size);
}

}  // namespace
