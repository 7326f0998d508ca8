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

#include <vantor/server.hpp>

namespace {

using Vantor::Server;

// A request made for a socket with no peer, holding `head` in its buffer, then parsed.
struct Parsed {
    explicit Parsed(const std::string& head)
        : socket(io), request(std::make_shared<Server::Request>(socket)) {
        std::ostream out(&request->input_buffer);
        out << head;
        accepted = Server::parse_head(request);
    }

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket;
    std::shared_ptr<Server::Request> request;
    bool accepted = false;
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
        // A bare line feed: the version loses its last byte instead of a carriage return.
        {"GET / HTTP/1.1\n\r\n", true, "GET", "/", "1."},
        {"GET / http/1.1\r\n\r\n", false, "", "", ""},
        {"GET / HTTPS/1.1\r\n\r\n", false, "", "", ""},
        {"GET /a b HTTP/1.1\r\n\r\n", false, "", "", ""},
        {"GET  / HTTP/1.1\r\n\r\n", false, "", "", ""},
        {"GET /\r\n\r\n", false, "", "", ""},
        {"GET /index.html\r\n\r\n", false, "", "", ""},
        {"\r\n\r\n", false, "", "", ""},
        // A first line with no byte at all, not even a carriage return.
        {"\nGET / HTTP/1.1\r\n\r\n", false, "", "", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.head));
        Parsed parsed(row.head);
        EXPECT_EQ(parsed.accepted, row.accepted);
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
        // The name is untrimmed: a space before the colon makes another name.
        {"Host :x\r\n", "Host", false, "", 1},
        {"Host :x\r\n", "Host ", true, "x", 1},
        {":x\r\n", "", true, "x", 1},
        {"Host:\r\n", "Host", true, "", 1},
        {"Host: \r\n", "Host", true, "", 1},
        // A bare line feed: the last byte dropped is the value's own.
        {"Host: abc\n", "Host", true, "ab", 1},
        {"Host:x\n", "Host", true, "", 1},
        {"Host:\n", "Host", false, "", 0},
        {"Host: \n", "Host", false, "", 0},
        {"content-length: 5\r\n", "Content-Length", true, "5", 1},
        {"CONTENT-LENGTH: 5\r\n", "content-length", true, "5", 1},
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

TEST(HeadParser, LineWithoutColonEndsTheFieldsAndTheRestIsBody) {
    Parsed parsed("GET / HTTP/1.1\r\nA: 1\r\nX\r\nB: 2\r\n\r\nBODY");
    ASSERT_TRUE(parsed.accepted);
    const auto& headers = parsed.request->headers;
    ASSERT_EQ(headers.size(), 1U);
    EXPECT_EQ(headers.find("A")->second, "1");
    EXPECT_EQ(headers.find("B"), headers.end());
    EXPECT_EQ(parsed.request->body.read_all(), "B: 2\r\n\r\nBODY");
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
