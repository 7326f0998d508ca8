// The server's own replies, when switched on: each refusal answered with its status, the
// connection kept where it can be; HEAD served by GET routes; the catch-all fallback; routes
// matched on the path alone.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <vector>

#include <vantor/error.hpp>

#include "allocation_count.hpp"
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
    // The length counts the newline after the reason: "Not Found" has 9 characters, so the field
    // says 10. A kept connection passes an empty extra_fields, and a 405 passes its Allow field.
    return "HTTP/1.1 " + status_line + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           extra_fields + "Content-Length: " + std::to_string(reason.size() + 1) + "\r\n\r\n" +
           reason + "\n";
}

// Starts `test`, sends `requests` on one connection and reads as many bytes as `expected` has.
std::string replies_to(TestServer& test, const std::string& requests, const std::string& expected) {
    // Starts the server itself, so callers must set routes and configuration before the call.
    test.start();
    RawClient client(test.port());
    EXPECT_TRUE(client.send(requests));
    // Bytes beyond the expected length are left unread and so are not checked.
    return client.read_exactly(expected.size());
}

// What a reply to HEAD holds of `reply`: its head alone.
std::string head_of(const std::string& reply) {
    // The 4 keeps the blank line that ends the head. The reply must contain one, or the search has
    // no position to add to.
    return reply.substr(0, reply.find("\r\n\r\n") + 4);
}

// One row of the table: a request, the setting that gets it refused, and what must be seen with
// error replies on and off.
struct Refusal {
    const char* name;
    // Called before the server starts, in both tests.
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
    // Low enough for two different refusals: a target of 100 characters passes it within the
    // request line (414), while a 21-byte request line fits and a cookie of 100 characters passes
    // it among the fields (431).
    config.max_head_size = 64;
}
// Stands in for rows that need no setting, because the tests call configure unconditionally and an
// empty std::function would throw.
void no_change(Vantor::ServerConfig&) {}

// Rows that close carry "Connection: close" in their reply; the others must leave the connection
// usable. With a limit of 4, a declared length of 5 is refused outright, while chunks of 3 and 3
// pass the first time and are refused at a total of 6. A missing route closes only for the
// HTTP/1.0 request, which does not ask to keep its connection.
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
    {"HeadWithNoRoute", no_change, "HEAD /missing HTTP/1.1\r\n\r\n",
     head_of(error_reply("404 Not Found", "Not Found", "")), false, std::nullopt},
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

// Builds a new server for each row and test, so a setting made by one row cannot leak into the
// next.
class ErrorReplies : public testing::TestWithParam<Refusal> {
  protected:
    // Leaves the server stopped, so that each test can still change the configuration. The two
    // methods on the items route are what the 405 row expects in its Allow field.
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
    // Must come before the start, like the switch above it.
    row.configure(test.server.config);
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send(row.request));
    if (row.closes) {
        // Reading to the close also catches any byte sent after the expected reply.
        EXPECT_EQ(client.read_until_closed(), row.reply);
        EXPECT_TRUE(client.closed());
    } else {
        EXPECT_EQ(client.read_exactly(row.reply.size()), row.reply);
        // A second request on the same connection shows that the refused one was consumed whole
        // and left nothing stray in front of the next reply.
        ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.read_exactly(ok("hello").size()), ok("hello"));
    }
    if (row.reported) {
        // Waits, since the hook runs on the server's side and may be called after the client has
        // read the reply.
        const auto errors = test.errors.wait_for(1);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], *row.reported) << errors[0].message();
    } else {
        // On a kept connection the client is still open here, so its own leaving has not yet added
        // an end of file.
        EXPECT_TRUE(test.errors.snapshot().empty());
    }
}

// Off, as by default, the same requests get no byte: the connection only closes.
TEST_P(ErrorReplies, OnlyCloseWhenNotAskedFor) {
    const Refusal& row = GetParam();
    // The switch stays untouched, so the server runs with its default.
    row.configure(test.server.config);
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send(row.request));
    if (row.routed_when_off) {
        // 17 is the length of the status line with its line end. Only that much is compared,
        // because these rows reach different routes with different bodies.
        EXPECT_EQ(client.read_exactly(17), "HTTP/1.1 200 OK\r\n");
        return;
    }
    // The row's closes flag is not consulted: a missing route, which keeps its connection with the
    // switch on, ends it here.
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
}

// The row names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Statuses, ErrorReplies, testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// One write carries a good request, one without a route and one with a malformed field. The 404
// keeps the connection, so the third request is still read, and its 400 then closes it.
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
        // The handler writes its chunks just as for GET; it does not look at the method.
        Vantor::write_head(*response, 200, {{"Transfer-Encoding", "chunked"}});
        Vantor::write_chunk(*response, "first");
        // The callback holds its own copy of the response, which keeps the reply open until the
        // second and last chunks are written.
        test.server.send(response, [response](const boost::system::error_code&) {
            Vantor::write_chunk(*response, "second");
            Vantor::write_last_chunk(*response);
        });
    };
    test.start();
    RawClient client(test.port());
    // A GET for the same page follows the two HEAD requests, so a body byte sent for either of
    // them would shift everything after it.
    ASSERT_TRUE(
        client.send("HEAD /page HTTP/1.1\r\n\r\nHEAD /stream HTTP/1.1\r\n\r\n"
                    "GET /page HTTP/1.1\r\n\r\nPUT /page HTTP/1.1\r\n\r\n"));
    // The HEAD reply still declares 11, the length of the page it leaves out. The refusal of PUT
    // lists HEAD beside GET, although only GET was registered.
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
        ok("<p>page</p>") +
        error_reply("405 Method Not Allowed", "Method Not Allowed", "Allow: GET, HEAD\r\n");
    EXPECT_EQ(client.read_exactly(expected.size()), expected);
    // Nothing may trail the last reply. The wait is short because a 405 leaves the connection
    // open.
    EXPECT_EQ(client.read_until_closed(std::chrono::milliseconds(200)), "");
}

// The three requests fall one step further each: the first meets its route, the second has no
// route but a fallback for GET, and the third has a known path but neither a route nor a fallback
// for BREW.
TEST(DefaultResource, TakesWhatNoRouteOrFallbackClaims) {
    TestServer test;
    test.server.resources["^/tea$"]["GET"] = vantor_test::answer("tea");
    test.server.fallback_resources["GET"] = vantor_test::answer("fallback");
    test.server.default_resource = [](const auto& response, const auto& request) {
        // Echoing method and path shows that the handler got the real request: "BREW /tea" is 9
        // characters, the length expected below.
        Vantor::write_reply(*response, 501, request->method + " " + request->path);
    };
    const std::string expected =
        ok("tea") + ok("fallback") +
        "HTTP/1.1 501 Not Implemented\r\nContent-Length: 9\r\n\r\nBREW /tea";
    EXPECT_EQ(replies_to(test,
                         "GET /tea HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n"
                         "BREW /tea HTTP/1.1\r\n\r\n",
                         expected),
              expected);
}

// The parameter is the value given to match_path_only.
class PathOnlyRoutes : public testing::TestWithParam<bool> {};

TEST_P(PathOnlyRoutes, MatchTheTargetWithoutItsQueryWhenSet) {
    TestServer test;
    test.server.config.match_path_only = GetParam();
    // The pattern ends in an anchor, so "/hello/x?a=1" cannot match while the query is part of the
    // text. Entry 0 of the match is the whole matched text and entry 1 the captured name.
    test.server.resources["^/hello/([a-z]+)$"]["GET"] = [](const auto& response,
                                                           const auto& request) {
        *response << ok(request->route_match[0].str() + " " + request->route_match[1].str());
    };
    test.server.resources["^/plain$"]["GET"] = vantor_test::answer("plain");
    // Gives an unmatched target a reply of its own, so both settings yield three replies to
    // compare.
    test.server.fallback_resources["GET"] = vantor_test::answer("none");
    // When set, "/hello/x?a=1" matches as "/hello/x" and captures "x", and the query is absent
    // from the matched text too. When not set, both targets with a query go to the fallback. The
    // last target has no query and matches either way.
    const std::string expected = GetParam() ? ok("/hello/x x") + ok("plain") + ok("/hello/y y")
                                            : ok("none") + ok("none") + ok("/hello/y y");
    EXPECT_EQ(replies_to(test,
                         "GET /hello/x?a=1 HTTP/1.1\r\n\r\nGET /plain?b HTTP/1.1\r\n\r\n"
                         "GET /hello/y HTTP/1.1\r\n\r\n",
                         expected),
              expected);
}

INSTANTIATE_TEST_SUITE_P(Setting, PathOnlyRoutes, testing::Bool());

// Every record the access log is given, safe to read from the test thread.
class AccessRecords {
  public:
    // Owns its strings, so a copy stays readable after the log call it was made in has returned.
    struct Copy {
        std::string method, target, remote_address;
        unsigned status;
        std::uint64_t bytes_sent;
        std::uint16_t remote_port;
        boost::system::error_code error;
    };

    void record(const Vantor::AccessRecord& record) {
        // Records are added from the server's side while the test thread may be waiting or
        // copying.
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({std::string(record.method), std::string(record.target),
                            std::string(record.remote_address), record.status, record.bytes_sent,
                            record.remote_port, record.error});
        // The duration varies from run to run, so it is checked here for its sign and not kept.
        EXPECT_GE(record.duration.count(), 0);
        changed_.notify_all();
    }

    // Returns a copy of all records so far, taken under the lock. After 5 seconds it returns even
    // with fewer than asked for, so callers must check the size.
    std::vector<Copy> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before sleeping and after each wake, so records that came
        // earlier are not missed.
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return records_.size() >= count; });
        return records_;
    }

  private:
    // Guards records_, and is the mutex that changed_ waits with.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Copy> records_;
};

unsigned short local_port(const RawClient& client) {
    // Zeroed, so that a failed lookup yields port 0, which will not match a real client's port.
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// Compares the log's view of three pipelined requests with the bytes the client received: a plain
// reply, a refusal by the server itself and a reply sent in two parts.
TEST(AccessLog, TellsEachReplyWhatWasSent) {
    TestServer test;
    AccessRecords records;
    test.server.config.send_error_replies = true;
    test.server.config.match_path_only = true;
    test.server.access_log = [&records](const Vantor::AccessRecord& record) {
        records.record(record);
    };
    test.server.resources["^/hello$"]["GET"] = vantor_test::answer("hello");
    test.server.resources["^/stream$"]["GET"] = [&test](const auto& response, const auto&) {
        *response << "HTTP/1.1 200 OK\r\n\r\nfirst ";
        // Sends the first part on its own and adds the rest from the callback, so the logged byte
        // count must be the sum of both sends.
        test.server.send(response, [response](const boost::system::error_code&) {
            *response << "second";
            // The streamed head gives no length, so only the close tells the client where the body
            // ends.
            response->close_after_reply = true;
        });
    };
    test.start();
    RawClient client(test.port());
    // The query does not stop "/hello?x" from matching its path, so POST gets 405 rather than 404,
    // yet the log must show the target with its query.
    ASSERT_TRUE(
        client.send("GET /hello HTTP/1.1\r\n\r\nPOST /hello?x HTTP/1.1\r\n\r\n"
                    "GET /stream HTTP/1.1\r\n\r\n"));
    const std::string refused =
        error_reply("405 Method Not Allowed", "Method Not Allowed", "Allow: GET\r\n");
    const std::string streamed = "HTTP/1.1 200 OK\r\n\r\nfirst second";
    EXPECT_EQ(client.read_until_closed(), ok("hello") + refused + streamed);
    // A record may arrive after the client has read the reply it describes.
    const auto logged = records.wait_for(3);
    // Must stop the test on a mismatch, since the loop below indexes the records by position.
    ASSERT_EQ(logged.size(), 3u);
    const std::vector<std::tuple<std::string, std::string, unsigned, std::size_t>> expected{
        {"GET", "/hello", 200, ok("hello").size()},
        {"POST", "/hello?x", 405, refused.size()},
        {"GET", "/stream", 200, streamed.size()}};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const auto& record = logged[index];
        EXPECT_EQ(std::tie(record.method, record.target, record.status, record.bytes_sent),
                  expected[index]);
        EXPECT_EQ(record.remote_address, "127.0.0.1");
        // The port the server saw must be the one the system chose for this client, whose socket
        // is still open to be asked.
        EXPECT_EQ(record.remote_port, local_port(client));
        EXPECT_FALSE(record.error) << record.error.message();
    }
}

// How many allocations the whole process makes while `rounds` requests are served on a kept
// connection, after some to warm up; the client itself allocates nothing.
std::size_t allocations_per_requests(TestServer& test, int rounds) {
    static constexpr char request[] = "GET /hello HTTP/1.1\r\n\r\n";
    // Built before counting starts, so its own allocation stays out of the result.
    const std::string reply = ok("hello");
    RawClient client(test.port());
    // Must be able to hold a whole reply: with no room left, recv would return 0 and the exchange
    // would count as failed.
    char received[256];
    // Uses the plain socket calls and a fixed buffer, because strings made on the client's side
    // would be counted along with the server's allocations. It checks the reply's length, not its
    // contents.
    const auto exchange = [&] {
        // The size leaves out the literal's terminating zero. The flag turns a write to a closed
        // connection into an error instead of a SIGPIPE that would end the process.
        if (::send(client.fd(), request, sizeof request - 1, MSG_NOSIGNAL) <= 0) {
            return false;
        }
        std::size_t count = 0;
        // TCP may deliver one reply in several pieces.
        while (count < reply.size()) {
            const ssize_t n = ::recv(client.fd(), received + count, sizeof received - count, 0);
            if (n <= 0) {
                return false;
            }
            count += static_cast<std::size_t>(n);
        }
        return true;
    };
    // These exchanges let one-time allocations happen before the count begins. The last test
    // relies on there being 20 of them.
    for (int warm = 0; warm < 20; ++warm) {
        EXPECT_TRUE(exchange());
    }
    const std::size_t before = vantor_test::allocation_count();
    for (int round = 0; round < rounds; ++round) {
        if (!exchange()) {
            ADD_FAILURE() << "exchange " << round << " failed";
            break;
        }
    }
    // The counter runs for the whole process, so only the difference of two readings means
    // anything.
    return vantor_test::allocation_count() - before;
}

// A log that allocates nothing itself makes serving allocate no more than without it.
TEST(AccessLog, AddsNoAllocationPerRequest) {
    TestServer test;
    test.server.resources["^/hello$"]["GET"] = vantor_test::answer("hello");
    // Atomic, since the log adds to it on the server's side; adding allocates nothing, so the log
    // itself does not disturb the count.
    std::atomic<std::uint64_t> bytes{0};
    // Large enough to make a cost per request stand out: the slack below is 200 / 50 = 4, while
    // one more allocation per request would add 200.
    constexpr int rounds = 200;
    test.start();
    const std::size_t unset = allocations_per_requests(test, rounds);
    // Stopped before the log is set, so that no server thread reads the hook while it changes.
    test.stop();
    test.server.access_log = [&bytes](const Vantor::AccessRecord& record) {
        bytes += record.bytes_sent;
    };
    test.start();
    // Opens a new connection and warms up again, so both runs are measured under the same
    // conditions.
    const std::size_t set = allocations_per_requests(test, rounds);
    // A few allocations of timers and such may fall into either run.
    EXPECT_LE(set, unset + rounds / 50) << "unset: " << unset << ", set: " << set;
    test.stop();  // The last reply is logged once written, perhaps after the client has read it.
    // Only the second run had a log, so the total is 20 warm-up replies and 200 counted ones, 220
    // in all.
    EXPECT_EQ(bytes.load(), (20 + rounds) * ok("hello").size());
}

}  // namespace
