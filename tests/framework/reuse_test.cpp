// Buffers and requests that one request is done with serve later ones: nothing of what one
// connection received may show in another's requests, nor in a later request of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <ios>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::echoed;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;

void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A body told apart from every other by its connection and round, of a length that differs
// too: some fit one read, some take several and outgrow the buffers kept for reuse.
std::string body_of(int connection, int round) {
    const std::size_t length = (connection * 7919 + round * 104729) % 40000 + 1;
    std::string body(length, static_cast<char>('a' + (connection + round) % 26));
    body.front() = static_cast<char>('0' + connection);
    body.back() = static_cast<char>('0' + round);
    return body;
}

TEST(Reuse, ConnectionsTakingTurnsKeepTheirOwnBytes) {
    TestServer test;
    test.server.resources["^/echo/[0-9]+$"]["POST"] = vantor_test::echo();
    test.start();

    constexpr int connections = 6;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int index = 0; index < connections; ++index) {
        clients.push_back(std::make_unique<RawClient>(test.port()));
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Each connection holds part of a head while the others finish theirs and go idle.
        for (int index = 0; index < connections; ++index) {
            const std::string path = "/echo/" + std::to_string(index);
            ASSERT_TRUE(clients[index]->send("POST " + path + " HTTP/1.1\r\nContent-Length: " +
                                             std::to_string(body_of(index, round).size()) +
                                             "\r\n"));
        }
        pause();
        for (int index = connections - 1; index >= 0; --index) {
            const std::string path = "/echo/" + std::to_string(index);
            // The rest of the head and the body, then a second request in the same write.
            ASSERT_TRUE(clients[index]->send("\r\n" + body_of(index, round) + "POST " + path +
                                             " HTTP/1.1\r\nContent-Length: 3\r\n\r\nend"));
            const std::string expected =
                echoed("POST", path, body_of(index, round)) + echoed("POST", path, "end");
            ASSERT_EQ(clients[index]->read_exactly(expected.size()), expected) << index;
        }
    }
}

// A handler may keep its request, or a weak handle on it, for as long as it likes: later
// requests of the connection never get the kept one, and the weak handle expires.
TEST(Reuse, KeptRequestsAreNeverReused) {
    TestServer test;
    std::mutex kept_mutex;
    std::vector<std::shared_ptr<Vantor::Request>> kept;
    std::weak_ptr<Vantor::Request> watched;
    test.server.resources["^/keep/([0-9]+)$"]["POST"] = [&](const auto& response,
                                                            const auto& request) {
        std::lock_guard<std::mutex> lock(kept_mutex);
        kept.push_back(request);
        *response << ok(request->path);
    };
    test.server.resources["^/watch$"]["GET"] = [&](const auto& response, const auto& request) {
        std::lock_guard<std::mutex> lock(kept_mutex);
        watched = request;
        *response << ok("watched");
    };
    test.start();

    const auto keep = [](int index) {
        const std::string body = "body of " + std::to_string(index);
        return "POST /keep/" + std::to_string(index) +
               " HTTP/1.1\r\nX-Index: " + std::to_string(index) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    RawClient client(test.port());
    for (int index = 0; index < 8; ++index) {
        // Half of them pipelined behind a request whose handle is watched.
        const std::string watch = "GET /watch HTTP/1.1\r\n\r\n";
        const std::string path = "/keep/" + std::to_string(index);
        const std::string expected =
            index % 2 ? ok("watched") + ok(path) : ok(path) + ok("watched");
        ASSERT_TRUE(client.send(index % 2 ? watch + keep(index) : keep(index) + watch));
        ASSERT_EQ(client.read_exactly(expected.size()), expected);
    }
    ASSERT_TRUE(client.send(keep(8)));
    ASSERT_EQ(client.read_exactly(ok("/keep/8").size()), ok("/keep/8"));

    std::lock_guard<std::mutex> lock(kept_mutex);
    EXPECT_TRUE(watched.expired());
    ASSERT_EQ(kept.size(), 9U);
    for (std::size_t index = 0; index < kept.size(); ++index) {
        const auto& request = *kept[index];
        SCOPED_TRACE(index);
        EXPECT_EQ(request.path, "/keep/" + std::to_string(index));
        EXPECT_EQ(request.headers.count("X-Index"), 1U);
        EXPECT_EQ(request.headers.find("X-Index")->second, std::to_string(index));
        EXPECT_EQ(request.headers.size(), 2U);
        ASSERT_EQ(request.route_match.size(), 2U);
        EXPECT_EQ(request.route_match[1].str(), std::to_string(index));
        EXPECT_EQ(kept[index]->body.read_all(), "body of " + std::to_string(index));
    }
}

// Whatever a handler did to its request, a later request of the connection looks as a newly
// made one does.
TEST(Reuse, LaterRequestsLookNewWhateverTheHandlerDid) {
    TestServer test;
    const auto describe_then_spoil = [](const auto& response, const auto& request) {
        auto& body = request->body;
        std::ostringstream seen;
        seen << request->method << ' ' << request->headers.size() << ' '
             << request->route_match.size() << ' ' << body.good() << ' ' << body.gcount() << ' '
             << body.exceptions() << ' '
             << (body.flags() == (std::ios_base::skipws | std::ios_base::dec)) << ' '
             << body.width() << ' ' << body.precision() << ' ' << body.fill() << '|';
        int number = 0;
        body >> number;
        seen << number << '|' << body.read_all();
        *response << ok(seen.str());

        body.clear();
        body >> std::hex >> std::showbase;
        body.width(9);
        body.precision(2);
        body.fill('*');
        char rest[16];
        body.read(rest, sizeof rest);  // nothing left: eof, fail, and a count of 0
        body.clear();
        body.unget();
        body.exceptions(std::ios_base::badbit);
        request->headers.emplace("X-Added", "by the handler");
        request->method = "SPOILED";
    };
    test.server.resources["^/describe$"]["POST"] = describe_then_spoil;
    test.server.fallback_resources["POST"] = describe_then_spoil;
    test.start();

    RawClient client(test.port());
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Requests no route claims come with no match, also after ones that matched.
        const bool routed = round % 2 == 0;
        ASSERT_TRUE(client.send("POST " + std::string(routed ? "/describe" : "/other") +
                                " HTTP/1.1\r\nContent-Length: 7\r\n\r\n10 rest"));
        const std::string expected =
            ok(std::string("POST 1 ") + (routed ? "1" : "0") + " 1 0 0 1 0 6  |10| rest");
        EXPECT_EQ(client.read_exactly(expected.size()), expected);
    }
}

// A reused request's match is always its own path's: plain-text routes, a route with a group
// and no route at all take turns on one connection, with paths of one length in one storage.
TEST(Reuse, RouteMatchesAreThoseOfTheirOwnPaths) {
    TestServer test;
    const auto describe = [](const auto& response, const auto& request) {
        const auto& match = request->route_match;
        std::ostringstream seen;
        seen << match.size();
        for (const auto& group : match) {
            seen << '|' << group.str();
        }
        if (!match.empty()) {
            seen << '|' << (&*match[0].first == request->path.data()) << match.position(0)
                 << match.length(0) << match.prefix().matched << match.prefix().length()
                 << match.suffix().matched << match.suffix().length();
        }
        *response << ok(seen.str());
    };
    test.server.resources["^/aaaa$"]["GET"] = describe;
    test.server.resources["/bbbb"]["GET"] = describe;
    test.server.resources["^/n/([0-9]+)$"]["GET"] = describe;
    test.server.fallback_resources["GET"] = describe;
    test.start();

    const std::pair<const char*, std::string> rounds[] = {
        {"/aaaa", "1|/aaaa|1050000"},    {"/aaaa", "1|/aaaa|1050000"}, {"/bbbb", "1|/bbbb|1050000"},
        {"/n/12", "2|/n/12|12|1050000"}, {"/aaaa", "1|/aaaa|1050000"}, {"/cccc", "0"},
        {"/bbbb", "1|/bbbb|1050000"}};
    RawClient client(test.port());
    for (const auto& [path, expected] : rounds) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(client.send("GET " + std::string(path) + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.read_exactly(ok(expected).size()), ok(expected));
    }
}

}  // namespace
