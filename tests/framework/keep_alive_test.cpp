// Whether a connection carries another request after a reply.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "handlers.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using vantor_test::answer;
using vantor_test::ok;
using vantor_test::RawClient;
using vantor_test::TestServer;

// Whether the server answers another request on `client`'s connection. When it does not, the
// connection must also have been closed.
bool serves_another(RawClient& client) {
    // The result of the send is ignored on purpose: the server may already have closed the
    // connection, and then a failed send is as valid an outcome as an empty read.
    client.send("GET / HTTP/1.1\r\n\r\n");
    const std::string reply = client.read_exactly(ok("ok").size());
    if (reply == ok("ok")) {
        return true;
    }
    // Returning false is not enough for a clean end: a partial or different reply, or a connection
    // still open without an answer, also fails the calling test here.
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(client.closed());
    return false;
}

// One row of the table: `version` is put verbatim after "HTTP/", each entry of `connection`
// becomes a field line of its own, and `reused` is what serves_another must return.
struct ReuseCase {
    std::string version;
    std::vector<std::string> connection;  // "Connection" fields, in order
    bool reused;
};

TEST(KeepAlive, DecidedByVersionAndConnectionFields) {
    TestServer test;
    test.server.resources["^/$"]["GET"] = answer("ok");
    test.start();

    // A "close" wins wherever it stands among the fields, before or after "keep-alive". The 1.0
    // rows end the connection even when they ask for keep-alive, while 1.2, 2.0 and a bare 2
    // behave as 1.1 does; a bare 1 and an empty version end it.
    const std::vector<ReuseCase> cases = {
        {"1.1", {}, true},
        {"1.1", {"close"}, false},
        {"1.1", {"Close"}, false},
        {"1.1", {"CLOSE"}, false},
        {"1.1", {"keep-alive", "close"}, false},
        {"1.1", {"close", "keep-alive"}, false},
        // A list of tokens: any "close" in it counts, letter case and blanks around it aside.
        {"1.1", {"keep-alive, close"}, false},
        {"1.1", {"close, TE"}, false},
        {"1.1", {"TE,close"}, false},
        {"1.1", {"keep-alive ,\tClose\t, upgrade"}, false},
        {"1.1", {" close"}, false},
        {"1.1", {"close "}, false},
        {"1.1", {",,close,,"}, false},
        // Only the whole token counts.
        {"1.1", {"closed"}, true},
        {"1.1", {"enclose, keep-alive"}, true},
        {"1.1", {"clo se"}, true},
        {"1.1", {"keep-alive, TE"}, true},
        {"1.1", {", ,"}, true},
        {"1.0", {"keep-alive, TE"}, false},
        {"1.0", {}, false},
        {"1.0", {"keep-alive"}, false},
        {"1.2", {}, true},
        {"2.0", {}, true},
        {"2", {}, true},
        {"1", {}, false},
        {"", {}, false},
    };
    for (const auto& row : cases) {
        // For {"1.1", {"keep-alive", "close"}} this builds the request line and then two separate
        // Connection lines; the blank line that ends the head is added only when it is sent.
        std::string head = "GET / HTTP/" + row.version + "\r\n";
        for (const auto& value : row.connection) {
            head += "Connection: " + value + "\r\n";
        }
        // PrintToString escapes the tabs and line ends, so a failing row can be told from its
        // neighbours that differ only in blanks.
        SCOPED_TRACE(testing::PrintToString(head));
        // A new connection for each row, since many rows end theirs.
        RawClient client(test.port());
        ASSERT_TRUE(client.send(head + "\r\n"));
        // The first reply has to be consumed whole, or its remaining bytes would be taken for the
        // answer to the request serves_another sends.
        ASSERT_EQ(client.read_exactly(ok("ok").size()), ok("ok"));
        EXPECT_EQ(serves_another(client), row.reused);
    }
}

TEST(KeepAlive, DecidedByTheRequestAsItCameNotAsTheHandlerLeftIt) {
    TestServer test;
    test.server.resources["^/$"]["GET"] = answer("ok");
    // Handlers may change the request they are given; the connection's fate was settled by
    // what the client sent.
    test.server.resources["^/spoil$"]["GET"] = [](const auto& response, const auto& request) {
        // Both changes would end the connection if the server looked at the request after the
        // handler ran.
        request->headers.emplace("Connection", "close");
        request->version = "1.0";
        *response << ok("ok");
    };
    // The reverse of /spoil: it removes what asks for a close and raises the version, yet the
    // connection must still end.
    test.server.resources["^/mend$"]["GET"] = [](const auto& response, const auto& request) {
        request->headers.erase("Connection");
        request->version = "1.1";
        *response << ok("ok");
    };
    test.start();

    RawClient kept(test.port());
    ASSERT_TRUE(kept.send("GET /spoil HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(kept.read_exactly(ok("ok").size()), ok("ok"));
    EXPECT_TRUE(serves_another(kept));

    // One head asks for the close by its field, the other by its version alone, so each of the two
    // changes in /mend is put to the test.
    for (const char* head :
         {"GET /mend HTTP/1.1\r\nConnection: close\r\n\r\n", "GET /mend HTTP/1.0\r\n\r\n"}) {
        SCOPED_TRACE(head);
        RawClient closed(test.port());
        ASSERT_TRUE(closed.send(head));
        ASSERT_EQ(closed.read_exactly(ok("ok").size()), ok("ok"));
        EXPECT_FALSE(serves_another(closed));
    }
}

TEST(KeepAlive, ConnectionFieldNameInAnyCase) {
    TestServer test;
    test.server.resources["^/$"]["GET"] = answer("ok");
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nconnection: close\r\n\r\n"));
    ASSERT_EQ(client.read_exactly(ok("ok").size()), ok("ok"));
    EXPECT_FALSE(serves_another(client));
}

TEST(KeepAlive, CloseAfterReplyEndsTheConnection) {
    TestServer test;
    test.server.resources["^/$"]["GET"] = answer("ok");
    test.server.resources["^/last$"]["GET"] = [](const auto& response, const auto&) {
        *response << ok("ok");
        // Set after the reply is written but before the handler returns; the client still receives
        // the whole reply before the close.
        response->close_after_reply = true;
    };
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /last HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(client.read_exactly(ok("ok").size()), ok("ok"));
    EXPECT_FALSE(serves_another(client));
}

TEST(KeepAlive, ConnectionLineInTheReplyItselfIsNotExamined) {
    TestServer test;
    test.server.resources["^/$"]["GET"] = answer("ok");
    // With a length of zero the reply ends at its blank line, so reading closing.size() bytes
    // leaves nothing over for the next read.
    const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    test.server.resources["^/closing$"]["GET"] = [closing](const auto& response, const auto&) {
        *response << closing;
    };
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /closing HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(client.read_exactly(closing.size()), closing);
    EXPECT_TRUE(serves_another(client));
}

TEST(KeepAlive, EmptyReplyStillLeadsToTheNextRequest) {
    TestServer test;
    test.server.resources["^/$"]["GET"] = answer("ok");
    // Nothing is written, so the client has no reply to read first: the next bytes it sees must be
    // those of the reply to "/".
    test.server.resources["^/silent$"]["GET"] = [](const auto&, const auto&) {};
    test.start();
    RawClient client(test.port());
    ASSERT_TRUE(client.send("GET /silent HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(serves_another(client));
}

TEST(KeepAlive, UnknownTransferCodingIsServedThenTheConnectionEnds) {
    TestServer test;
    // Atomic because the handler increments it on a server thread while the test reads it from its
    // own.
    std::atomic<int> smuggled{0};
    test.server.resources["^/upload$"]["POST"] = answer("uploaded");
    test.server.resources["^/evil$"]["GET"] = [&smuggled](const auto& response, const auto&) {
        ++smuggled;
        *response << ok("evil");
    };
    test.start();

    // A body this server cannot delimit, whose bytes read like a request: none of them may be
    // served as one.
    RawClient client(test.port());
    // The head and the bytes after it go out in one send, so the server may already hold the
    // second request line when it answers the first.
    ASSERT_TRUE(
        client.send("POST /upload HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"
                    "GET /evil HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_exactly(ok("uploaded").size()), ok("uploaded"));
    // The rest of the body, sent after the reply, is not read as a request either.
    client.send("GET /evil HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_until_closed(), "");
    EXPECT_TRUE(client.closed());
    // The counter also catches a handler that ran without its reply reaching the client.
    EXPECT_EQ(smuggled.load(), 0);
}

}  // namespace
