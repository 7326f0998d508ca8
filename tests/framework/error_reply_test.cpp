// The server's own replies, when switched on: each refusal answered with its status, the
// connection kept where it can be; HEAD served by GET routes; the catch-all fallback; routes
// matched on the path alone.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <vantor/error.hpp>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;

// The whole reply the server writes for `status`, as a client reads it.
std::string error_reply(const std::string& status_line, const std::string& reason,
                        const std::string& extra_fields = "Connection: close\r\n") {
    return "HTTP/1.1 " + status_line + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           extra_fields + "Content-Length: " + std::to_string(reason.size() + 1) + "\r\n\r\n" +
           reason + "\n";
}

struct Refusal {
    const char* name;
    std::function<void(Vantor::ServerConfig&)> configure;
    std::string request;
    std::string reply;
    /// Whether the connection ends after it; else a next request is served on it.
    bool closes;
    /// What the error hook is told, if anything.
    std::optional<Vantor::Error> reported;
    /// Whether, with the switch off, the request reaches its route as an HTTP/1.x one.
    bool routed_when_off = false;
};

void small_head(Vantor::ServerConfig& config) {
    config.max_head_size = 64;
}
void no_change(Vantor::ServerConfig&) {}

const Refusal refusals[] = {
    {"MalformedField", no_change, "GET /hello HTTP/1.1\r\nNo colon here\r\n\r\n",
     error_reply("400 Bad Request", "Bad Request"), true, Vantor::Error::bad_request},
    {"RequestLineNotHttp", no_change, "GET /hello FTP/1.1\r\n\r\n",
     error_reply("400 Bad Request", "Bad Request"), true, std::nullopt},
    {"VersionNotDigitDotDigit", no_change, "GET /hello HTTP/1.10\r\n\r\n",
     error_reply("400 Bad Request", "Bad Request"), true, std::nullopt, true},
    {"BadChunkSize", no_change, "POST /items HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     error_reply("400 Bad Request", "Bad Request"), true, Vantor::Error::bad_request},
    {"NoRoute", no_change, "GET /missing HTTP/1.1\r\n\r\n",
     error_reply("404 Not Found", "Not Found", ""), false, std::nullopt},
    {"NoRouteClosingRequest", no_change, "GET /missing HTTP/1.0\r\n\r\n",
     error_reply("404 Not Found", "Not Found"), true, std::nullopt},
    {"UnknownMethodOnARoute", no_change, "BREW /items HTTP/1.1\r\n\r\n",
     error_reply("405 Method Not Allowed", "Method Not Allowed", "Allow: GET, POST\r\n"), false,
     std::nullopt},
    {"HeadDeadline", [](Vantor::ServerConfig& config) { config.request_timeout = 1; },
     "GET /hello HTTP/1.1\r\nHost: exa", error_reply("408 Request Timeout", "Request Timeout"),
     true, Vantor::Error::timeout},
    {"DeclaredBodyTooLarge", [](Vantor::ServerConfig& config) { config.max_content_length = 4; },
     "POST /items HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345",
     error_reply("413 Content Too Large", "Content Too Large"), true, Vantor::Error::too_large},
    {"ChunkedBodyTooLarge", [](Vantor::ServerConfig& config) { config.max_content_length = 4; },
     "POST /items HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n",
     error_reply("413 Content Too Large", "Content Too Large"), true, Vantor::Error::too_large},
    {"TargetTooLong", small_head, "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n",
     error_reply("414 URI Too Long", "URI Too Long"), true, Vantor::Error::too_large},
    {"HeadTooLarge", small_head,
     "GET /hello HTTP/1.1\r\nCookie: " + std::string(100, 'c') + "\r\n\r\n",
     error_reply("431 Request Header Fields Too Large", "Request Header Fields Too Large"), true,
     Vantor::Error::too_large},
    {"UnknownTransferCoding", no_change,
     "POST /items HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
     error_reply("501 Not Implemented", "Not Implemented"), true, std::nullopt, true},
    {"MajorVersionTwo", no_change, "GET /hello HTTP/2.0\r\n\r\n",
     error_reply("505 HTTP Version Not Supported", "HTTP Version Not Supported"), true,
     std::nullopt, true},
};

class ErrorReplies : public testing::TestWithParam<Refusal> {
  protected:
    void SetUp() override {
        test.server.resources["^/hello$"]["GET"] = vantor_test::answer("hello");
        test.server.resources["^/items$"]["GET"] = vantor_test::answer("items");
        test.server.resources["^/items$"]["POST"] = vantor_test::answer("posted");
        test.record_errors();
    }

    TestServer test;
};

TEST_P(ErrorReplies, AnswerWithTheirStatus) {
    const Refusal& row = GetParam();
    test.server.config.send_error_replies = true;
    row.configure(test.server.config);
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send(row.request));
    if (row.closes) {
        EXPECT_EQ(client.read_until_closed(), row.reply);
        EXPECT_TRUE(client.closed());
    } else {
        EXPECT_EQ(client.read_exactly(row.reply.size()), row.reply);
        ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.read_exactly(ok("hello").size()), ok("hello"));
    }
    if (row.reported) {
        const auto errors = test.errors.wait_for(1);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], *row.reported) << errors[0].message();
    } else {
        EXPECT_TRUE(test.errors.snapshot().empty());
    }
}

// Off, as by default, the same requests get no byte: the connection only closes.
TEST_P(ErrorReplies, OnlyCloseWhenNotAskedFor) {
    const Refusal& row = GetParam();
    row.configure(test.server.config);
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send(row.request));
    if (row.routed_when_off) {
        EXPECT_EQ(client.read_exactly(17), "HTTP/1.1 200 OK\r\n");
        return;
    }
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
}

INSTANTIATE_TEST_SUITE_P(Statuses, ErrorReplies, testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorReplyOrder, ComesAfterTheRepliesPipelinedBeforeIt) {
    TestServer test;
    test.server.config.send_error_replies = true;
    test.server.resources["^/hello$"]["GET"] = vantor_test::answer("hello");
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("GET /hello HTTP/1.1\r\n\r\nGET /nope HTTP/1.1\r\n\r\n"
                    "GET /hello HTTP/1.1\r\nBad\r\n\r\n"));
    EXPECT_EQ(client.read_until_closed(), ok("hello") +
                                              error_reply("404 Not Found", "Not Found", "") +
                                              error_reply("400 Bad Request", "Bad Request"));
}

TEST(HeadFromGet, SendsTheGetReplysHeadOnly) {
    TestServer test;
    test.server.config.head_from_get = true;
    test.server.config.send_error_replies = true;
    test.server.resources["^/page$"]["GET"] = vantor_test::answer("<p>page</p>");
    // A streamed reply: its head, then chunks sent one by one.
    test.server.resources["^/stream$"]["GET"] = [&test](const auto& response, const auto&) {
        Vantor::write_head(*response, 200, {{"Transfer-Encoding", "chunked"}});
        Vantor::write_chunk(*response, "first");
        test.server.send(response, [response](const boost::system::error_code&) {
            Vantor::write_chunk(*response, "second");
            Vantor::write_last_chunk(*response);
        });
    };
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("HEAD /page HTTP/1.1\r\n\r\nHEAD /stream HTTP/1.1\r\n\r\n"
                    "GET /page HTTP/1.1\r\n\r\nPUT /page HTTP/1.1\r\n\r\n"));
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
        ok("<p>page</p>") +
        error_reply("405 Method Not Allowed", "Method Not Allowed", "Allow: GET, HEAD\r\n");
    EXPECT_EQ(client.read_exactly(expected.size()), expected);
    EXPECT_EQ(client.read_until_closed(std::chrono::milliseconds(200)), "");
}

TEST(DefaultResource, TakesWhatNoRouteOrFallbackClaims) {
    TestServer test;
    test.server.resources["^/tea$"]["GET"] = vantor_test::answer("tea");
    test.server.fallback_resources["GET"] = vantor_test::answer("fallback");
    test.server.default_resource = [](const auto& response, const auto& request) {
        Vantor::write_reply(*response, 501, request->method + " " + request->path);
    };
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("GET /tea HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n"
                    "BREW /tea HTTP/1.1\r\n\r\n"));
    const std::string expected =
        ok("tea") + ok("fallback") +
        "HTTP/1.1 501 Not Implemented\r\nContent-Length: 9\r\n\r\nBREW /tea";
    EXPECT_EQ(client.read_exactly(expected.size()), expected);
}

class PathOnlyRoutes : public testing::TestWithParam<bool> {};

TEST_P(PathOnlyRoutes, MatchTheTargetWithoutItsQueryWhenSet) {
    TestServer test;
    test.server.config.match_path_only = GetParam();
    test.server.resources["^/hello/([a-z]+)$"]["GET"] = [](const auto& response,
                                                           const auto& request) {
        *response << ok(request->route_match[0].str() + " " + request->route_match[1].str());
    };
    test.server.resources["^/plain$"]["GET"] = vantor_test::answer("plain");
    test.server.fallback_resources["GET"] = vantor_test::answer("none");
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("GET /hello/x?a=1 HTTP/1.1\r\n\r\nGET /plain?b HTTP/1.1\r\n\r\n"
                    "GET /hello/y HTTP/1.1\r\n\r\n"));
    const std::string expected = GetParam() ? ok("/hello/x x") + ok("plain") + ok("/hello/y y")
                                            : ok("none") + ok("none") + ok("/hello/y y");
    EXPECT_EQ(client.read_exactly(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Setting, PathOnlyRoutes, testing::Bool());

}  // namespace
