// Malformed and ambiguous requests, one connection each: what the client gets back, what the
// error hook hears, and that the server then serves the next connection with nothing leaked.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "hostile_fixture.hpp"

namespace {

using hostile::ErrorCounts;

const std::string eof = hostile::error_key(boost::asio::error::eof);
const std::string protocol_error =
    hostile::error_key(make_error_code(boost::system::errc::protocol_error));
const std::string message_size = hostile::error_key(boost::asio::error::message_size);

constexpr std::size_t max_head_size = 64 * 1024;
constexpr std::size_t max_content_length = 1024 * 1024;

struct Case {
    std::string name;
    /// Sent in one write; then the client half-closes and reads until the server closes.
    std::string request;
    /// Every byte the client receives.
    std::string reply;
    /// Every error-hook call the connection causes.
    ErrorCounts errors;
};

// Row names only: some requests are a megabyte long.
void PrintTo(const Case& row, std::ostream* out) {
    *out << row.name;
}

std::string echo_reply(const std::string& body) {
    return hostile::body_reply_head(body.size()) + body;
}

// The reply of the server's inspecting fallback, which lists what the parser made of a request.
std::string inspected(const std::string& method, const std::string& path,
                      const std::string& version, const std::string& fields,
                      const std::string& body) {
    return echo_reply("method=" + method + "\npath=" + path + "\nversion=" + version + "\n" +
                      fields + "body=" + body);
}

std::string repeated(const std::string& text, std::size_t times) {
    std::string all;
    for (std::size_t at = 0; at < times; ++at) {
        all += text;
    }
    return all;
}

// GET /info with one padding field, `size` bytes long in all.
std::string head_of_size(std::size_t size) {
    const std::string start = "GET /info HTTP/1.1\r\nX: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

std::string post_echo(const std::string& fields, const std::string& body) {
    return "POST /echo HTTP/1.1\r\n" + fields + "\r\n" + body;
}

std::vector<Case> cases() {
    using namespace std::string_literals;
    std::vector<Case> rows = {
        // Request lines the parser rejects: closed, no reply, nothing reported.
        {"RequestLineWithoutTarget", "GET\r\n\r\n", "", {}},
        {"RequestLineWithoutProtocol", "GET /info\r\n\r\n", "", {}},
        {"LowerCaseProtocol", "GET /info http/1.1\r\n\r\n", "", {}},
        {"WrongProtocolName", "GET /info HTTPS/1.1\r\n\r\n", "", {}},
        {"EmptyRequestLine", "\r\n\r\n", "", {}},
        {"TwoSpacesBeforeTarget", "GET  /info HTTP/1.1\r\n\r\n", "", {}},
        {"BinaryGarbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s, "", {}},
        {"NulBytesInsteadOfSpaces", "GET\0/info\0HTTP/1.1\r\n\r\n"s, "", {}},
        // No route and no fallback for the method.
        {"MethodWithoutHandler", "DELETE /info HTTP/1.1\r\n\r\n", "", {}},
        // Accepted heads: each byte kept as sent; the kept connection then reads end of file.
        {"NulBytesInTargetAndValue",
         "GET /a\0b HTTP/1.1\r\nX: 1\0 2\r\n\r\n"s,
         inspected("GET", "/a\0b"s, "1.1", "X=1\0 2\n"s, ""),
         {{eof, 1}}},
        // A line ends at its line feed, with or without a carriage return before it, and
        // loses no other byte; the first empty line ends the head.
        {"BareLineFeeds",
         "GET /x HTTP/1.1\nX-A: abc\n\r\n",
         inspected("GET", "/x", "1.1", "X-A=abc\n", ""),
         {{eof, 1}}},
        {"BareLineFeedsOnly", "GET /info HTTP/1.1\nHost: x\n\n", hostile::info_reply, {{eof, 1}}},
        {"BareLineFeedInContentLength",
         post_echo("Content-Length: 40\nX: y\r\n",
                   "abcdGET /info HTTP/1.1\r\nHost: st\r\n\r\n\r\n\r\n"),
         echo_reply("abcdGET /info HTTP/1.1\r\nHost: st\r\n\r\n\r\n\r\n"),
         {{eof, 1}}},
        // Lines a peer in front could read otherwise: refused, the request hidden behind them
        // never served.
        {"HeaderLineWithoutColon",
         "GET /x HTTP/1.1\r\nA: 1\r\nNo colon here\r\nB: 2\r\n\r\n",
         "",
         {{protocol_error, 1}}},
        {"SpaceBeforeColon",
         post_echo("Content-Length : 22\r\n", hostile::info_request),
         "",
         {{protocol_error, 1}}},
        {"FoldedLine",
         post_echo("X: 1\r\n Content-Length: 22\r\n", hostile::info_request),
         "",
         {{protocol_error, 1}}},
        {"StrayCarriageReturn",
         post_echo("X: 1\rContent-Length: 22\r\n", hostile::info_request),
         "",
         {{protocol_error, 1}}},
        {"StrayCarriageReturnInRequestLine",
         "GET /info\r HTTP/1.1\r\n\r\n",
         "",
         {{protocol_error, 1}}},
        // Content-Length: one valid value, however often it is repeated, or nothing at all.
        {"RepeatedEqualContentLength",
         post_echo("Content-Length: 5\r\ncontent-length: 5\r\n", "hello"),
         echo_reply("hello"),
         {{eof, 1}}},
        {"ContentLengthAmongBlanks",
         post_echo("Content-Length: \t5 \t\r\n", "hello"),
         echo_reply("hello"),
         {{eof, 1}}},
        {"ConflictingContentLength",
         post_echo("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"),
         "",
         {{protocol_error, 1}}},
        {"ContentLengthAtTheLimitWaitsForItsBody",
         post_echo("Content-Length: " + std::to_string(max_content_length) + "\r\n", "abc"),
         "",
         {{eof, 1}}},
        {"ContentLengthOverTheLimit",
         post_echo("Content-Length: " + std::to_string(max_content_length + 1) + "\r\n", "abc"),
         "",
         {{message_size, 1}}},
        {"LargestContentLength",
         post_echo("Content-Length: 18446744073709551615\r\n", "abc"),
         "",
         {{message_size, 1}}},
        // A chunked body is decoded and the connection kept; a coding without chunked cannot
        // be delimited, so it is served once and never reused, and a smuggled request is not
        // served; a length beside a coding is refused.
        {"ChunkedBody",
         post_echo("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"),
         echo_reply("hello"),
         {{eof, 1}}},
        {"TransferEncodingWithoutChunked",
         post_echo("Transfer-Encoding: gzip\r\n", "abcGET /info HTTP/1.1\r\n\r\n"),
         echo_reply("abcGET /info HTTP/1.1\r\n\r\n"),
         {}},
        {"TransferEncodingWithContentLength",
         post_echo("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
                   "abcGET /info HTTP/1.1\r\n\r\n"),
         "",
         {{protocol_error, 1}}},
        // Sizes around the head limit.
        {"ManyHeaderLinesWithinTheLimit",
         "GET /x HTTP/1.1\r\n" + repeated("a: 1\r\n", 5000) + "\r\n",
         inspected("GET", "/x", "1.1", repeated("a=1\n", 5000), ""),
         {{eof, 1}}},
        {"ManyHeaderLinesOverTheLimit",
         "GET /x HTTP/1.1\r\n" + repeated("a: 1\r\n", 20000) + "\r\n",
         "",
         {{message_size, 1}}},
        {"MegabyteTarget",
         "GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
         "",
         {{message_size, 1}}},
        {"HeadOfExactlyTheLimit", head_of_size(max_head_size), hostile::info_reply, {{eof, 1}}},
        {"HeadOneByteOverTheLimit", head_of_size(max_head_size + 1), "", {{message_size, 1}}},
        // What a pipeline holds after a good request does not spoil its reply.
        {"GarbageAfterAGoodRequest",
         hostile::info_request + "GARBAGE\r\n\r\n",
         hostile::info_reply,
         {}},
    };
    const std::pair<const char*, const char*> malformed_lengths[] = {
        {"Plus", "+5"},         {"Minus", "-5"},
        {"Hexadecimal", "0x5"}, {"TrailingLetter", "5a"},
        {"Empty", ""},          {"TwoNumbers", "5 5"},
        {"Exponent", "1e3"},    {"TwoToThe64", "18446744073709551616"}};
    for (const auto& [name, value] : malformed_lengths) {
        rows.push_back({std::string("ContentLength") + name,
                        post_echo("Content-Length: " + std::string(value) + "\r\n", "hello"),
                        "",
                        {{protocol_error, 1}}});
    }
    return rows;
}

class MalformedRequest : public hostile::HostileTest, public ::testing::WithParamInterface<Case> {};

TEST_P(MalformedRequest, GetsWhatTheRulesSayAndTheServerRecovers) {
    start_server({"--max-head-size", std::to_string(max_head_size), "--max-content-length",
                  std::to_string(max_content_length)});
    const Case& row = GetParam();
    {
        vantor_test::RawClient client(port());
        // The server may drop an oversized request while it is still being sent.
        client.send(row.request);
        client.shutdown_send();
        EXPECT_EQ(client.read_until_closed(std::chrono::seconds(20)), row.reply);
        EXPECT_TRUE(client.closed()) << "the server did not close the connection";
    }
    EXPECT_EQ(wait_for_new_errors(row.errors), row.errors);
    expect_recovered(row.name);
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedRequest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
