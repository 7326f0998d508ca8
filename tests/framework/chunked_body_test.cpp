// Chunked request bodies: the decoder on its own, then a real server that must hand its handler
// the decoded bytes only, serve what follows the body, and refuse every framing a peer could
// read another way.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/chunked_decoder.hpp>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using Vantor::detail::ChunkedDecoder;
using Vantor::detail::ChunkedLimits;
using Vantor::detail::ChunkedStatus;
using vantor_test::echoed;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;

const auto protocol_error = make_error_code(boost::system::errc::protocol_error);

struct Decoded {
    ChunkedStatus status;
    std::string body;
    std::size_t consumed = 0;
};

// Feeds `input` in pieces of `piece` bytes, as reads from a socket would bring it.
Decoded decode(const std::string& input, std::size_t piece, const ChunkedLimits& limits) {
    ChunkedDecoder decoder(limits);
    Decoded decoded{ChunkedStatus::need_more, "", 0};
    for (std::size_t at = 0; at < input.size() && decoded.status == ChunkedStatus::need_more;
         at += piece) {
        const std::size_t length = std::min(piece, input.size() - at);
        const auto result = decoder.feed(
            input.data() + at, length,
            [&](const char* data, std::size_t size) { decoded.body.append(data, size); });
        decoded.status = result.status;
        decoded.consumed += result.consumed;
        if (result.status == ChunkedStatus::need_more) {
            EXPECT_EQ(result.consumed, length) << "a decoder that needs more takes every byte";
        }
    }
    return decoded;
}

TEST(ChunkedDecoder, DecodesOrRefusesAlikeWhateverThePieces) {
    constexpr auto done = ChunkedStatus::done;
    constexpr auto more = ChunkedStatus::need_more;
    constexpr auto malformed = ChunkedStatus::malformed;
    constexpr auto too_large = ChunkedStatus::too_large;
    const ChunkedLimits limits{10, 32, 32};
    struct Row {
        std::string input;
        ChunkedStatus status;
        std::string body = "";     // for done and need_more
        std::size_t consumed = 0;  // for done: where the body ends
    };
    const std::vector<Row> rows = {
        {"0\r\n\r\n", done, "", 5},
        {"5\r\nhello\r\n0\r\n\r\nNEXT", done, "hello", 15},
        {"3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", done, "hello", 20},
        {"A\r\n0123456789\r\n0\r\n\r\n", done, "0123456789", 20},
        {"a\r\n0123456789\r\n000\r\n\r\n", done, "0123456789", 22},
        {"0005\r\nhello\r\n0\r\n\r\n", done, "hello", 18},
        {"5;name=value;flag\r\nhello\r\n0;last\r\n\r\n", done, "hello", 36},
        {"5 \t;name=\"quoted value\"\r\nhello\r\n0\r\n\r\n", done, "hello", 37},
        {"0\r\nExpires: never\r\nX-Sum:\t1\r\n\r\n", done, "", 31},
        {"5\r\nhel", more, "hel"},
        {"5\r\nhello\r", more, "hello"},
        {"0\r\nTrailer: x\r\n", more, ""},
        // Sizes: hexadecimal digits only, below 2^63.
        {"5g\r\nhello\r\n", malformed},
        {"0x5\r\nhello\r\n", malformed},
        {"+5\r\nhello\r\n", malformed},
        {"-5\r\nhello\r\n", malformed},
        {" 5\r\nhello\r\n", malformed},
        {"\r\nhello\r\n", malformed},
        {"5 \r\nhello\r\n", malformed},
        {"8000000000000000\r\n", malformed},
        {"10000000000000000\r\n", malformed},
        // Line ends: CRLF, never a bare CR or LF.
        {"5\nhello\r\n0\r\n\r\n", malformed},
        {"5\r\rhello", malformed},
        {"5\r\nhello\n0\r\n\r\n", malformed},
        {"5\r\nhelloX\r\n0\r\n\r\n", malformed},
        {"5\r\nhello\r\n0\n\n", malformed},
        {"5\r\nhello\r\n0\r\n\n", malformed},
        {"5;a\nb\r\nhello", malformed},
        {std::string("5;a\0b\r\nhello", 11), malformed},
        // Trailer fields: a name, a colon, a value without control bytes; no folded lines.
        {"0\r\nno colon\r\n\r\n", malformed},
        {"0\r\n: empty name\r\n\r\n", malformed},
        {"0\r\nA: 1\r\n folded\r\n\r\n", malformed},
        {"0\r\nName : v\r\n\r\n", malformed},
        {"0\r\nA: \x01\r\n\r\n", malformed},
        // Limits: decoded bytes, one chunk line, the trailer fields.
        {"5\r\nhello\r\n6\r\n", too_large},
        {"B\r\n", too_large},
        {"7fffffffffffffff\r\n", too_large},
        {"5;" + std::string(30, 'x') + "\r\n", too_large},
        {"0\r\nA: " + std::string(30, 'x') + "\r\n\r\n", too_large},
    };
    for (const auto& row : rows) {
        for (const std::size_t piece : {row.input.size(), std::size_t{1}, std::size_t{4}}) {
            SCOPED_TRACE(testing::PrintToString(row.input) + " in pieces of " +
                         std::to_string(piece));
            const auto decoded = decode(row.input, piece, limits);
            EXPECT_EQ(decoded.status, row.status);
            if (row.status == done || row.status == more) {
                EXPECT_EQ(decoded.body, row.body);
            }
            if (row.status == done) {
                EXPECT_EQ(decoded.consumed, row.consumed);
            }
        }
    }
}

TEST(ChunkedDecoder, LimitsAreInclusiveAndZeroBodyLimitMeansNone) {
    const std::string ten = "A\r\n0123456789\r\n0\r\nAB: c\r\n\r\n";
    // Exactly at each limit: ten body bytes, a three-byte chunk line, a seven-byte trailer.
    EXPECT_EQ(decode(ten, ten.size(), {10, 3, 7}).status, ChunkedStatus::done);
    EXPECT_EQ(decode(ten, ten.size(), {9, 3, 7}).status, ChunkedStatus::too_large);
    EXPECT_EQ(decode(ten, ten.size(), {10, 2, 7}).status, ChunkedStatus::too_large);
    EXPECT_EQ(decode(ten, ten.size(), {10, 3, 6}).status, ChunkedStatus::too_large);
    // No trailer budget at all still lets the body end.
    EXPECT_EQ(decode("0\r\n\r\n", 5, {10, 3, 0}).status, ChunkedStatus::done);
    EXPECT_EQ(decode("7fffffffffffffff\r\nab", 20, {0, 32, 0}).status, ChunkedStatus::need_more);
}

// A server that echoes POST bodies on "/echo", answers GET "/" and records its error hook.
class ChunkedServer : public testing::Test {
  protected:
    void SetUp() override {
        test.server.resources["^/echo$"]["POST"] = vantor_test::echo();
        test.server.resources["^/$"]["GET"] = vantor_test::answer("next");
        test.server.resources["^/evil$"]["GET"] = [this](const auto& response, const auto&) {
            ++smuggled;
            *response << ok("evil");
        };
        test.record_errors();
    }

    static std::string chunked_post(const std::string& body,
                                    const std::string& coding = "chunked") {
        return "POST /echo HTTP/1.1\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + body;
    }

    TestServer test;
    std::atomic<int> smuggled{0};
};

TEST_F(ChunkedServer, HandlerGetsTheDecodedBodyAndTheNextRequestIsServed) {
    struct Row {
        std::string request;
        std::string body;
    };
    const std::vector<Row> rows = {
        {chunked_post("5\r\nhello\r\n0\r\n\r\n"), "hello"},
        {chunked_post("3\r\nhel\r\n2;ext=1\r\nlo\r\n0\r\nTrailer: t\r\n\r\n"), "hello"},
        {chunked_post("0\r\n\r\n"), ""},
        // What the body holds is data, however much it reads like a request.
        {chunked_post("16\r\nGET /evil HTTP/1.1\r\n\r\n\r\n0\r\n\r\n"),
         "GET /evil HTTP/1.1\r\n\r\n"},
        {chunked_post("3E8\r\n" + std::string(1000, 'x') + "\r\n0\r\n\r\n"),
         std::string(1000, 'x')},
        // The list of codings, however it is spelt, as long as chunked comes last.
        {chunked_post("2\r\nhi\r\n0\r\n\r\n", "CHUNKED"), "hi"},
        {chunked_post("2\r\nhi\r\n0\r\n\r\n", "gzip, chunked"), "hi"},
        {chunked_post("2\r\nhi\r\n0\r\n\r\n", " , gzip ,chunked\t,"), "hi"},
        {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n"
         "2\r\nhi\r\n0\r\n\r\n",
         "hi"},
    };
    test.start();
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.request));
        const std::string next = "GET / HTTP/1.1\r\n\r\n";
        const std::string replies = echoed("POST", "/echo", row.body) + ok("next");
        // All at once, the next request in the same write; then a few bytes at a time.
        RawClient whole(test.port());
        ASSERT_TRUE(whole.send(row.request + next));
        EXPECT_EQ(whole.read_exactly(replies.size()), replies);

        RawClient pieces(test.port());
        const std::string stream = row.request + next;
        for (std::size_t at = 0; at < stream.size(); at += 7) {
            ASSERT_TRUE(pieces.send(stream.substr(at, 7)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(pieces.read_exactly(replies.size()), replies);
    }
    EXPECT_EQ(smuggled.load(), 0);
    // Only the clients' closing, between requests.
    for (const auto& error : test.errors.snapshot()) {
        EXPECT_EQ(error, boost::asio::error::eof) << error.message();
    }
}

TEST_F(ChunkedServer, SmugglingShapesAreProtocolErrorsWithoutReply) {
    const std::string hidden = "GET /evil HTTP/1.1\r\n\r\n";
    const std::vector<std::string> requests = {
        // Two readings of where the body ends.
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
        "0\r\n\r\n" +
            hidden,
        "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nhello" + hidden,
        // chunked not last, twice, or with parameters.
        chunked_post("0\r\n\r\n" + hidden, "chunked, gzip"),
        chunked_post("0\r\n\r\n" + hidden, "chunked, chunked"),
        chunked_post("0\r\n\r\n" + hidden, "chunked;q=1"),
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
        "0\r\n\r\n" +
            hidden,
        // Sizes that some reading takes for a number.
        chunked_post("0x5\r\nhello\r\n0\r\n\r\n" + hidden),
        chunked_post("5 \r\nhello\r\n0\r\n\r\n" + hidden),
        chunked_post("-0\r\n\r\n" + hidden),
        chunked_post("10000000000000005\r\nhello\r\n0\r\n\r\n" + hidden),
        // Lines ended by a bare line feed, data not followed by CRLF.
        chunked_post("5\nhello\r\n0\r\n\r\n" + hidden),
        chunked_post("5\r\nhello\n0\r\n\r\n" + hidden),
        chunked_post("3\r\nhello\r\n0\r\n\r\n" + hidden),
        chunked_post("5\r\nhello\r\n0\r\n\n" + hidden),
        // A trailer line folded into the previous one.
        chunked_post("0\r\nA: 1\r\n 2\r\n\r\n" + hidden),
        // A head line without a colon, which a reader that took it for the head's end would
        // follow with the coding as body.
        "POST /echo HTTP/1.1\r\nX\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
    };
    test.start();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(requests[i]));
        RawClient client(test.port());
        ASSERT_TRUE(client.send(requests[i]));
        EXPECT_EQ(client.read_until_closed(), "");
        EXPECT_TRUE(client.closed());
        const auto errors = test.errors.wait_for(i + 1);
        ASSERT_EQ(errors.size(), i + 1);
        EXPECT_EQ(errors.back(), protocol_error);
    }
    EXPECT_EQ(smuggled.load(), 0);
}

TEST_F(ChunkedServer, LimitAppliesToTheDecodedSizeAsItGrows) {
    test.server.config.max_content_length = 10;
    test.start();

    // Exactly the limit, in two chunks, with more coding than body: served.
    RawClient within(test.port());
    ASSERT_TRUE(within.send(chunked_post("5;pad=xxxxxxxxxx\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n")));
    EXPECT_EQ(within.read_exactly(echoed("POST", "/echo", "helloworld").size()),
              echoed("POST", "/echo", "helloworld"));

    // The chunk that would go over is refused as soon as its size is in, before its data.
    RawClient above(test.port());
    ASSERT_TRUE(above.send(chunked_post("5\r\nhello\r\n6\r\n")));
    EXPECT_EQ(above.read_until_closed(), "");
    EXPECT_TRUE(above.closed());
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], boost::asio::error::message_size);
}

TEST_F(ChunkedServer, TrailersAndChunkLinesCountAgainstTheHeadLimit) {
    test.server.config.max_head_size = 256;
    test.start();
    const std::string head = chunked_post("");
    // Head and trailers together at the limit: served.
    const std::string fits = "0\r\nT: " + std::string(256 - head.size() - 5, 'x') + "\r\n\r\n";
    RawClient within(test.port());
    ASSERT_TRUE(within.send(head + fits));
    EXPECT_EQ(within.read_exactly(echoed("POST", "/echo", "").size()), echoed("POST", "/echo", ""));

    const std::vector<std::string> bodies = {
        "0\r\nT: " + std::string(256 - head.size() - 4, 'x') + "\r\n\r\n",
        "5;" + std::string(300, 'x') + "\r\nhello\r\n0\r\n\r\n",
    };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        RawClient above(test.port());
        ASSERT_TRUE(above.send(head + bodies[i]));
        EXPECT_EQ(above.read_until_closed(), "");
        const auto errors = test.errors.wait_for(i + 1);
        ASSERT_EQ(errors.size(), i + 1);
        EXPECT_EQ(errors.back(), boost::asio::error::message_size);
    }
}

TEST_F(ChunkedServer, StalledBodyIsCutAtTheContentTimeout) {
    test.server.config.content_timeout = 1;
    test.start();
    const auto start = std::chrono::steady_clock::now();
    RawClient client(test.port());
    // Chunks keep coming, but the body never ends: one deadline covers all of it.
    ASSERT_TRUE(client.send(chunked_post("1\r\na\r\n")));
    for (int i = 0; i < 8 && client.send("1\r\na\r\n"); ++i) {
        if (!client.read_until_closed(std::chrono::milliseconds(250)).empty() || client.closed()) {
            break;
        }
    }
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(elapsed, 0.8);
    EXPECT_LT(elapsed, 3.0);
    const auto errors = test.errors.wait_for(1);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors[0] == boost::asio::error::operation_aborted ||
                errors[0] == boost::asio::error::bad_descriptor)
        << errors[0].message();
}

}  // namespace
