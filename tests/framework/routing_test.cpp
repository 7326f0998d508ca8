// Which handler serves a request: route order, method lookup, full matches, captures,
// the fallback, and the upgrade hook.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::answer;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;

// The reply to `request_line` on a new connection; empty when the connection closes without.
std::string reply_to(const TestServer& test, const std::string& request_line,
                     std::size_t expected_size) {
    RawClient client(test.port());
    client.send(request_line + "\r\n\r\n");
    return client.read_exactly(expected_size);
}

TEST(Routing, RoutesAreTriedInTheOrderOfTheirTextsAndMethodsExactly) {
    TestServer test;
    auto& routes = test.server.resources;
    // Registered out of order: "^/a.*$" orders before "^/ab$" ('.' < 'b').
    routes["^/ab$"]["GET"] = answer("ab");
    routes["^/a.*$"]["GET"] = answer("a-any");
    routes["^/a.*$"]["POST"] = answer("a-any-post");
    routes["^/ab$"]["PUT"] = answer("ab-put");
    // Texts order as unsigned bytes: one starting with 0xC3 comes after one starting with '/'.
    routes["\xc3?/u$"]["GET"] = answer("high");
    routes["/u$"]["GET"] = answer("low");
    test.server.fallback_resources["get"] = answer("fallback-get");
    test.start();

    EXPECT_EQ(reply_to(test, "GET /ab HTTP/1.1", ok("a-any").size()), ok("a-any"));
    EXPECT_EQ(reply_to(test, "POST /ab HTTP/1.1", ok("a-any-post").size()), ok("a-any-post"));
    // The first route in order has no PUT: it is passed over for the next.
    EXPECT_EQ(reply_to(test, "PUT /ab HTTP/1.1", ok("ab-put").size()), ok("ab-put"));
    EXPECT_EQ(reply_to(test, "GET /u HTTP/1.1", ok("low").size()), ok("low"));
    // Letter case of a method counts: "get" is not "GET".
    EXPECT_EQ(reply_to(test, "get /ab HTTP/1.1", ok("fallback-get").size()), ok("fallback-get"));
}

TEST(Routing, PatternsMustMatchTheWholePath) {
    TestServer test;
    test.server.resources["^/info$"]["GET"] = answer("info");
    test.server.resources["/inf"]["GET"] = answer("prefix");
    test.server.fallback_resources["GET"] = answer("fallback");
    test.start();

    EXPECT_EQ(reply_to(test, "GET /info HTTP/1.1", ok("info").size()), ok("info"));
    EXPECT_EQ(reply_to(test, "GET /info?x=1 HTTP/1.1", ok("fallback").size()), ok("fallback"));
    EXPECT_EQ(reply_to(test, "GET /inf HTTP/1.1", ok("prefix").size()), ok("prefix"));
    EXPECT_EQ(reply_to(test, "GET /xinfo HTTP/1.1", ok("fallback").size()), ok("fallback"));
}

// Every part of a successful match, as offsets into `path`: the groups and what indices
// beyond them give, the prefix and the suffix, and the groups' positions.
std::string shape_of(const std::smatch& match, const std::string& path) {
    std::string shape = std::to_string(match.size()) + ":";
    const auto add = [&](const std::ssub_match& sub) {
        shape += "(" + std::to_string(sub.first - path.begin()) + "," +
                 std::to_string(sub.second - path.begin()) + (sub.matched ? "+) " : "-) ");
    };
    for (std::size_t index = 0; index <= match.size(); ++index) {
        add(match[index]);
    }
    add(match.prefix());
    add(match.suffix());
    for (std::size_t index = 0; index < match.size(); ++index) {
        shape += std::to_string(match.position(index)) + " ";
    }
    return shape;
}

TEST(Routing, PlainTextPatternsMatchExactlyWhatTheirRegexMatches) {
    // Plain-text patterns, alone or before a last "(.*)", and paths that do not begin with the
    // plain text a pattern begins with, skip the regex; the outcome and every part of the match
    // must stay what the regex itself gives, for plain and not-so-plain texts alike. One path
    // and one match are used over and over, as a recycled request's are, with and without the
    // query (match_path_only).
    const char* const patterns[] = {
        "^/info$",      "/info",          "^/info",         "/info$",  "^$",
        "^/a-b_c~d$",   "^/a.b$",         "^/a\\.b$",       "^/a$$",   "^/a|/b$",
        "^/x?$",        "^/a\\/b$",       "^/\\d$",         "^/ab*c$", "^/ab+c$",
        "^/ab{0,2}$",   "^/b(x)?y$",      "^/a[bc]$",       "^/x|^/y", "^/n/([0-9]+)$",
        "/a?",          "^/ab?c(d)$",     "^/info/.*$",     "^^/a$",   "^/info/(.*)$",
        "/info/(.*)",   "^/info(.*)$",    "^(.*)$",         "(.*)",    "^/info/(.*)(.*)$",
        "^/info/(.+)$", "^/info/((.*))$", "^/a|/info/(.*)$"};
    const std::string paths[] = {"/info",
                                 "/info/",
                                 "/inf",
                                 "",
                                 "/a-b_c~d",
                                 "/a.b",
                                 "/axb",
                                 "/a",
                                 "/b",
                                 "/x",
                                 "/",
                                 "/a/b",
                                 "/1",
                                 "/ac",
                                 "/abc",
                                 "/abbc",
                                 "/ab",
                                 "/by",
                                 "/bxy",
                                 "/y",
                                 "/n/12",
                                 "/n/",
                                 "/acd",
                                 "/abcd",
                                 "/info/x",
                                 "/info/x?q=1",
                                 "/info?q",
                                 "/info/a/b/c/d/e/f/g/h/i",
                                 "/info/a\nb",
                                 "/info/\r",
                                 std::string("/info/\0x", 8)};
    for (const char* text : patterns) {
        const Vantor::RoutePattern pattern(text);
        const std::regex reference(text, std::regex::ECMAScript);
        std::string path;
        std::smatch match;
        for (const std::string& target : paths) {
            path.assign(target);
            for (const std::size_t length : {path.size(), std::min(path.find('?'), path.size())}) {
                std::smatch expected;
                const bool matched = pattern.matches(path, length, match);
                const auto end = path.cbegin() + static_cast<std::ptrdiff_t>(length);
                ASSERT_EQ(matched, std::regex_match(path.cbegin(), end, expected, reference))
                    << text << " on '" << path << "' up to " << length;
                EXPECT_EQ(pattern.matches(path, length), matched) << text << " on " << path;
                if (matched) {
                    EXPECT_EQ(shape_of(match, path), shape_of(expected, path))
                        << text << " on '" << path << "' up to " << length;
                }
            }
        }
    }
    // Beyond the length the regex itself runs to, a rest group still takes the rest.
    const Vantor::RoutePattern rest("^/info/(.*)$");
    const std::string long_path = "/info/" + std::string(3000, 'x');
    std::smatch match;
    ASSERT_TRUE(rest.matches(long_path, match));
    ASSERT_TRUE(rest.matches(long_path, match));  // filled in place the second time
    EXPECT_EQ(match[1].length(), 3000);
    EXPECT_EQ(match.position(1), 6);
}

TEST(Routing, CaptureGroupsAreInRouteMatchAndFallbackLeavesItEmpty) {
    TestServer test;
    const auto describe = [](const auto& response, const auto& request) {
        std::string groups = std::to_string(request->route_match.size());
        for (const auto& group : request->route_match) {
            groups += "|" + group.str();
        }
        *response << ok(groups);
    };
    test.server.resources["^/match/([0-9]+)$"]["GET"] = describe;
    test.server.resources["^/two/([a-z]+)/([a-z]*)$"]["GET"] = describe;
    test.server.fallback_resources["GET"] = describe;
    test.start();

    EXPECT_EQ(reply_to(test, "GET /match/123 HTTP/1.1", ok("2|/match/123|123").size()),
              ok("2|/match/123|123"));
    EXPECT_EQ(reply_to(test, "GET /two/ab/ HTTP/1.1", ok("3|/two/ab/|ab|").size()),
              ok("3|/two/ab/|ab|"));
    EXPECT_EQ(reply_to(test, "GET /match/12a HTTP/1.1", ok("0").size()), ok("0"));
}

TEST(Routing, NothingMatchingClosesWithoutReplyOrError) {
    TestServer test;
    test.record_errors();
    test.server.resources["^/only-get$"]["GET"] = answer("get");
    test.server.fallback_resources["GET"] = answer("fallback");
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("POST /nothing HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
    RawClient other(test.port());
    ASSERT_TRUE(other.send("POST /only-get HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(other.read_until_closed(), "");
    EXPECT_TRUE(other.closed());
    EXPECT_TRUE(test.errors.snapshot().empty());
}

// What the upgrade hook was given.
struct Upgraded {
    std::shared_ptr<Vantor::Server::socket_type> socket;
    std::shared_ptr<Vantor::Server::Request> request;
};

TEST(Routing, UpgradeHookTakesOverTheConnection) {
    TestServer test;
    test.record_errors();
    // Short timeouts: had the framework armed one after the hand-over, it would fire in the wait.
    test.server.config.request_timeout = 1;
    test.server.config.content_timeout = 1;
    test.server.resources["^/chat$"]["GET"] = answer("routed");
    std::promise<Upgraded> handed;
    test.server.upgrade_hook = [&handed](auto socket, auto request) {
        handed.set_value({socket, request});
    };
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /chat HTTP/1.1\r\nUpgrade: anything\r\n\r\n"));
    auto future = handed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto upgraded = future.get();
    EXPECT_EQ(upgraded.request->path, "/chat");
    EXPECT_EQ(upgraded.request->headers.find("upgrade")->second, "anything");

    // The framework sends nothing and does not close: the connection is the hook's.
    EXPECT_EQ(client.read_until_closed(std::chrono::milliseconds(2000)), "");
    EXPECT_FALSE(client.closed());
    boost::asio::write(*upgraded.socket, boost::asio::buffer(std::string("switched")));
    EXPECT_EQ(client.read_exactly(8), "switched");
    upgraded.socket->close();
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(test.errors.snapshot().empty());
    upgraded = {};
}

TEST(Routing, UpgradeFieldWithEmptyValueStillGoesToTheHook) {
    TestServer test;
    test.server.resources["^/chat$"]["GET"] = answer("routed");
    std::promise<Upgraded> handed;
    test.server.upgrade_hook = [&handed](auto socket, auto request) {
        handed.set_value({socket, request});
    };
    test.start();

    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /chat HTTP/1.1\r\nUPGRADE:\r\n\r\n"));
    auto future = handed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    future.get().socket->close();
    EXPECT_EQ(client.read_until_closed(), "");
}

TEST(Routing, WithoutUpgradeHookTheUpgradeFieldIsIgnored) {
    TestServer test;
    test.server.resources["^/chat$"]["GET"] = answer("routed");
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /chat HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"));
    EXPECT_EQ(client.read_exactly(ok("routed").size()), ok("routed"));
}

}  // namespace
