// The request-head parser, driven directly: bytes in a request's buffer, fields out.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <vantor/detail/head_delimiter.hpp>
#include <vantor/detail/head_parser.hpp>
#include <vantor/server.hpp>

namespace {

using Vantor::Server;

using Vantor::detail::HeadOutcome;

// A request made for a socket with no peer, holding `head` in its buffer, then parsed; and a
// second one parsed by the server's own reading, which tells a refused request line from a
// malformed head.
struct Parsed {
    explicit Parsed(const std::string& head)
        : socket(io), request(std::make_shared<Server::Request>(socket)) {
        std::ostream out(&request->input_buffer);
        out << head;
        accepted = Server::parse_head(request);

        Server::Request twin(socket);
        std::ostream(&twin.input_buffer) << head;
        outcome = Vantor::detail::parse_head_lines(twin);
        EXPECT_EQ(accepted, outcome == HeadOutcome::accepted);
    }

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket;
    std::shared_ptr<Server::Request> request;
    bool accepted = false;
    HeadOutcome outcome = HeadOutcome::malformed;
};

struct RequestLineCase {
    std::string head;
    bool accepted;
    std::string method;
    std::string path;
    std::string version;
};

TEST(HeadParser, RequestLines) {
    const std::vector<RequestLineCase> cases = {
        {"GET /index.html HTTP/1.1\r\n\r\n", true, "GET", "/index.html", "1.1"},
        {"POST /a/b?x=1&y=2 HTTP/1.0\r\n\r\n", true, "POST", "/a/b?x=1&y=2", "1.0"},
        {"get / HTTP/1.1\r\n\r\n", true, "get", "/", "1.1"},
        {"GET / HTTP/1.1 extra\r\n\r\n", true, "GET", "/", "1.1 extra"},
        {"GET / HTTP/\r\n\r\n", true, "GET", "/", ""},
        {" / HTTP/1.1\r\n\r\n", true, "", "/", "1.1"},
        // The slashes of the target do not count: the protocol is looked for after it.
        {"GET http://h/x HTTP/1.1\r\n\r\n", true, "GET", "http://h/x", "1.1"},
        // A line ends at its line feed, with or without a carriage return before it.
        {"GET / HTTP/1.1\n\r\n", true, "GET", "/", "1.1"},
        {"GET / HTTP/1.1\n\n", true, "GET", "/", "1.1"},
        {"GET / HTTP/\n\n", true, "GET", "/", ""},
        {"GET / http/1.1\r\n\r\n", false, "", "", ""},
        {"GET / HTTPS/1.1\r\n\r\n", false, "", "", ""},
        {"GET /a b HTTP/1.1\r\n\r\n", false, "", "", ""},
        {"GET  / HTTP/1.1\r\n\r\n", false, "", "", ""},
        {"GET /\r\n\r\n", false, "", "", ""},
        {"GET /index.html\r\n\r\n", false, "", "", ""},
        {"\r\n\r\n", false, "", "", ""},
        // A first line with no byte at all, not even a carriage return.
        {"\nGET / HTTP/1.1\r\n\r\n", false, "", "", ""},
        {"\n\n", false, "", "", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.head));
        Parsed parsed(row.head);
        EXPECT_EQ(parsed.accepted, row.accepted);
        // A request line that is not one is refused without a report, as before.
        EXPECT_EQ(parsed.outcome,
                  row.accepted ? HeadOutcome::accepted : HeadOutcome::request_line_rejected);
        if (row.accepted) {
            EXPECT_EQ(parsed.request->method, row.method);
            EXPECT_EQ(parsed.request->path, row.path);
            EXPECT_EQ(parsed.request->version, row.version);
        }
    }
}

struct HeaderLineCase {
    std::string line;  // one header line with its line ending
    std::string name;  // looked up after parsing
    bool present;
    std::string value;
    std::size_t fields;  // how many the line adds, under any name
};

TEST(HeadParser, HeaderLines) {
    const std::vector<HeaderLineCase> cases = {
        {"Host:x\r\n", "Host", true, "x", 1},
        {"Host: x\r\n", "Host", true, "x", 1},
        // Exactly one space is skipped; a second space or a tab stays.
        {"Host:  x\r\n", "Host", true, " x", 1},
        {"Host:\tx\r\n", "Host", true, "\tx", 1},
        {"Host: x  \r\n", "Host", true, "x  ", 1},
        {"Host: a:b:c\r\n", "Host", true, "a:b:c", 1},
        {"Host: x \t\r\n", "Host", true, "x \t", 1},
        {"Host:\r\n", "Host", true, "", 1},
        {"Host: \r\n", "Host", true, "", 1},
        // A bare line feed ends the line as well; no byte of the value is lost.
        {"Host: abc\n", "Host", true, "abc", 1},
        {"X-Token: secret\n", "X-Token", true, "secret", 1},
        {"Host:x\n", "Host", true, "x", 1},
        {"Host:\n", "Host", true, "", 1},
        {"Host: \n", "Host", true, "", 1},
        {"Host: x \n", "Host", true, "x ", 1},
        {"content-length: 5\r\n", "Content-Length", true, "5", 1},
        {"CONTENT-LENGTH: 5\r\n", "content-length", true, "5", 1},
        // Every token character may stand in a name; bytes of any value in a value.
        {"!#$%&'*+-.^_`|~09azAZ: v\r\n", "!#$%&'*+-.^_`|~09azAZ", true, "v", 1},
        {"X: \x01\x7f\xff\"(),;<=>?@[\\]{}\r\n", "X", true, "\x01\x7f\xff\"(),;<=>?@[\\]{}", 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.line));
        Parsed parsed("GET / HTTP/1.1\r\n" + row.line + "\r\n");
        ASSERT_TRUE(parsed.accepted);
        const auto& headers = parsed.request->headers;
        const auto field = headers.find(row.name);
        ASSERT_EQ(field != headers.end(), row.present);
        EXPECT_EQ(headers.size(), row.fields);
        if (row.present) {
            EXPECT_EQ(field->second, row.value);
        }
    }
}

TEST(HeadParser, HeadOfRequestLineOnlyHasNoFieldsAndNoBody) {
    Parsed parsed("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(parsed.accepted);
    EXPECT_TRUE(parsed.request->headers.empty());
    EXPECT_EQ(parsed.request->body.read_all(), "");
}

TEST(HeadParser, BodyStartsAfterTheBlankLine) {
    Parsed parsed("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab\ncd");
    ASSERT_TRUE(parsed.accepted);
    std::string word;
    parsed.request->body >> word;
    EXPECT_EQ(word, "ab");
    // What the stream took is gone; the rest comes once.
    EXPECT_EQ(parsed.request->body.read_all(), "\ncd");
    EXPECT_EQ(parsed.request->body.read_all(), "");
}

// Each line of a head may end in CRLF or in a bare LF, in any mix: the fields, the version and
// the body are the same, and the delimiter ends the head where the parser does.
TEST(HeadParser, BareLineFeedAtEveryPositionLosesNoByte) {
    const std::vector<std::string> lines = {"POST /a HTTP/1.1", "A: 1", "Content-Length: 40", ""};
    for (unsigned bare = 0; bare < (1U << lines.size()); ++bare) {
        std::string head;
        for (std::size_t at = 0; at < lines.size(); ++at) {
            head += lines[at] + (bare & (1U << at) ? "\n" : "\r\n");
        }
        SCOPED_TRACE(testing::PrintToString(head));
        const std::string body = "abcdGET /match/666 HTTP/1.1\r\nHost: s\r\n\r\n";
        EXPECT_EQ(Vantor::detail::find_head_end(head.data(), head.size()), head.size());
        EXPECT_EQ(Vantor::detail::find_head_end((head + body).data(), head.size() + body.size()),
                  head.size());

        Parsed parsed(head + body);
        ASSERT_TRUE(parsed.accepted);
        EXPECT_EQ(parsed.request->version, "1.1");
        const auto& headers = parsed.request->headers;
        EXPECT_EQ(headers.size(), 2U);
        EXPECT_EQ(headers.find("A")->second, "1");
        EXPECT_EQ(headers.find("Content-Length")->second, "40");
        EXPECT_EQ(parsed.request->body.read_all(), body);
    }
}

// Lines that readers in front of this server may take otherwise: the head is refused as a
// protocol error, whatever follows.
TEST(HeadParser, LinesReadersDisagreeOnAreMalformed) {
    using namespace std::string_literals;
    const std::string request_line = "POST / HTTP/1.1\r\n";
    const std::vector<std::string> heads = {
        // A carriage return anywhere but right before a line feed.
        "\rGET / HTTP/1.1\r\n\r\n",
        "GET /\r HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\r\n\r\n",
        "GET / HTTP/1.1\rHost: a\r\n\r\n",
        "\r\r\n\r\n",
        request_line + "A: 1\r2\r\n\r\n",
        request_line + "A: 1\r\r\n\r\n",
        request_line + "\rA: 1\r\n\r\n",
        request_line + "A: 1\r\n\r\r\n",
        request_line + "A: 1\r\n\r",
        request_line + "Content-Length: 5\rX: 1\r\n\r\n",
        // Field lines without a colon, before the blank line or before more fields.
        request_line + "Junk\r\n\r\n",
        request_line + "Host: a\r\nJunk\r\nContent-Length: 36\r\n\r\n",
        request_line + "Junk\n\n",
        // An empty name, or one with a byte that is not a token character.
        request_line + ": x\r\n\r\n",
        request_line + ":\r\n\r\n",
        request_line + "Content-Length : 36\r\n\r\n",
        request_line + "Content-Length\t: 36\r\n\r\n",
        request_line + "Content Length: 36\r\n\r\n",
        request_line + "A\0B: 1\r\n\r\n"s,
        request_line + "N\xe4me: v\r\n\r\n",
        request_line + "A\x7f: 1\r\n\r\n",
        request_line + "A\x01: 1\r\n\r\n",
        request_line + "\"A\": 1\r\n\r\n",
        request_line + "(A): 1\r\n\r\n",
        request_line + "A,B: 1\r\n\r\n",
        request_line + "A/B: 1\r\n\r\n",
        request_line + "A;B: 1\r\n\r\n",
        request_line + "<A>: 1\r\n\r\n",
        request_line + "A=B: 1\r\n\r\n",
        request_line + "A?: 1\r\n\r\n",
        request_line + "@A: 1\r\n\r\n",
        request_line + "[A]: 1\r\n\r\n",
        request_line + "A\\B: 1\r\n\r\n",
        request_line + "{A}: 1\r\n\r\n",
        // Obsolete line folding, after a field or as the first field line.
        request_line + "A: 1\r\n folded\r\n\r\n",
        request_line + "A: 1\r\n\tfolded\r\n\r\n",
        request_line + " Content-Length: 36\r\n\r\n",
        request_line + "\tContent-Length: 36\r\n\r\n",
        request_line + " \r\n\r\n",
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(testing::PrintToString(head));
        Parsed parsed(head + "0123456789");
        EXPECT_FALSE(parsed.accepted);
        EXPECT_EQ(parsed.outcome, HeadOutcome::malformed);
    }
}

// Where the head ends: at the first empty line after the first line, as the parser reads them.
TEST(HeadDelimiter, FindsTheFirstEmptyLine) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"GET / HTTP/1.1\r\n\r\nrest", 18},
        {"GET / HTTP/1.1\n\nrest", 16},
        {"GET / HTTP/1.1\n\r\nrest", 17},
        {"GET / HTTP/1.1\r\n\nrest", 17},
        {"A\r\nB: 1\r\n\r\n\r\n", 11},
        {"\n\n", 2},
        {"\n\r\n", 3},
        // Not yet complete, or not an empty line.
        {"", 0},
        {"\n", 0},
        {"\r\n", 0},
        {"A\r\n\r", 0},
        {"A\n\r", 0},
        {"A\r\r\n", 0},
        {"A\n\r\r\nB\n \nC\n\t\r\n", 0},
        {"A\r\n\r\r\n\n", 7},
    };
    for (const auto& [data, end] : cases) {
        SCOPED_TRACE(testing::PrintToString(data));
        EXPECT_EQ(Vantor::detail::find_head_end(data.data(), data.size()), end);
    }
}

TEST(HeadParser, DuplicateFieldsKeptTogetherInArrivalOrder) {
    Parsed parsed(
        "GET / HTTP/1.1\r\nAccept: a\r\nHost: h\r\naccept: b\r\nX-1: 1\r\nACCEPT: c\r\n\r\n");
    ASSERT_TRUE(parsed.accepted);
    const auto& headers = parsed.request->headers;
    EXPECT_EQ(headers.size(), 5U);
    EXPECT_EQ(headers.find("aCCept")->second, "a");

    std::vector<std::pair<std::string, std::string>> accepts;
    const auto range = headers.equal_range("Accept");
    for (auto field = range.first; field != range.second; ++field) {
        accepts.emplace_back(*field);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Accept", "a"}, {"accept", "b"}, {"ACCEPT", "c"}};
    EXPECT_EQ(accepts, expected);

    // Iteration over the whole table meets the three one after the other, in that order.
    std::vector<std::string> order;
    for (const auto& field : headers) {
        order.push_back(field.second);
    }
    const auto first = std::find(order.begin(), order.end(), "a");
    ASSERT_GE(std::distance(first, order.end()), 3);
    EXPECT_EQ(std::vector<std::string>(first, first + 3),
              (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HeadParser, DuplicatesKeepTheirOrderWhileTheTableGrows) {
    // Enough other names to make the table rehash several times between the duplicates.
    std::string head = "GET / HTTP/1.1\r\n";
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        head += "Field-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
        if (i % 20 == 0) {
            const std::string value = "dup" + std::to_string(i);
            head += (i % 40 == 0 ? "X-Dup: " : "x-DUP: ") + value + "\r\n";
            expected.push_back(value);
        }
    }
    Parsed parsed(head + "\r\n");
    ASSERT_TRUE(parsed.accepted);
    const auto& headers = parsed.request->headers;
    EXPECT_EQ(headers.size(), 200U + expected.size());
    EXPECT_EQ(headers.find("x-dup")->second, expected.front());
    std::vector<std::string> values;
    const auto range = headers.equal_range("X-Dup");
    for (auto field = range.first; field != range.second; ++field) {
        values.push_back(field->second);
    }
    EXPECT_EQ(values, expected);
}

TEST(Request, MadeForAnUnconnectedSocketHasNoPeer) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    const auto request = std::make_shared<Server::Request>(socket);
    EXPECT_EQ(request->remote_address, "");
    EXPECT_EQ(request->remote_port, 0);
    EXPECT_TRUE(request->route_match.empty());
    EXPECT_EQ(request->body.read_all(), "");
}

}  // namespace
