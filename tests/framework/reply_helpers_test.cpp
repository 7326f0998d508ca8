// The reply helpers: exact bytes on any stream, refusals that leave the stream as it was, and a
// reply built with them on the wire of a real server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vantor/reply.hpp>
#include <vantor/target.hpp>

#include "raw_client.hpp"
#include "test_server.hpp"

namespace {

using Vantor::Field;
using vantor_test::RawClient;
using vantor_test::TestServer;

// A code without a phrase gives an empty string instead of an error, even for 0 or 1000, which the
// writers refuse. The caller can therefore look up any number first.
TEST(ReasonPhrase, RegisteredCodesOnly) {
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {100, "Continue"},
        {200, "OK"},
        {204, "No Content"},
        {308, "Permanent Redirect"},
        {404, "Not Found"},
        {413, "Content Too Large"},
        {422, "Unprocessable Content"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {511, "Network Authentication Required"},
        // Unused, reserved or never registered.
        {0, ""},
        {99, ""},
        {102, ""},
        {306, ""},
        {418, ""},
        {599, ""},
        {1000, ""},
    };
    for (const auto& [status, phrase] : cases) {
        // One expectation serves the whole table, so the trace is what names the failing code.
        SCOPED_TRACE(status);
        EXPECT_EQ(Vantor::reason_phrase(status), phrase);
    }
}

// Each row runs its writer while the table is being built, and the loops at the end only compare.
// A writer that threw would therefore fail the test before any row is checked.
TEST(WriteReply, ExactBytes) {
    struct Case {
        std::string written;
        std::string expected;
    };
    // Gives each writer a fresh stream, so no bytes or stream state pass from one row to the next.
    const auto written = [](auto write) {
        std::ostringstream out;
        write(out);
        return out.str();
    };
    // The length is passed because construction from the bare literal would stop at the NUL and
    // keep only "a". The seven bytes include a blank line, which a body may hold because
    // Content-Length, not its content, marks its end.
    const std::string binary("a\0\r\n\r\nb", 7);
    // Edge cases among the short rows: 599 has no phrase but keeps the space after the code, a
    // field value may hold a tab or a byte above 0x7F, and an empty body still declares
    // Content-Length: 0.
    const std::vector<Case> cases = {
        {written([](auto& out) { Vantor::write_status_line(out, 200); }), "HTTP/1.1 200 OK\r\n"},
        {written([](auto& out) { Vantor::write_status_line(out, 599); }), "HTTP/1.1 599 \r\n"},
        {written([](auto& out) { Vantor::write_field(out, "X-Empty", ""); }), "X-Empty: \r\n"},
        {written([](auto& out) { Vantor::write_field(out, "!#$%&'*+-.^_`|~09az", "\t\x80 x"); }),
         "!#$%&'*+-.^_`|~09az: \t\x80 x\r\n"},
        {written([](auto& out) { Vantor::write_reply(out, 200, ""); }),
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {written([&](auto& out) {
             // Repeated names stay separate fields in the order given, and the computed
             // Content-Length comes after the caller's own fields.
             Vantor::write_reply(
                 out, 404, binary,
                 {{"Content-Type", "text/plain"}, {"X-Many", "1"}, {"X-Many", "2"}});
         }),
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Many: 1\r\nX-Many: 2\r\n"
         "Content-Length: 7\r\n\r\n" +
             binary},
        {written([](auto& out) { Vantor::write_reply(out, 200, std::string(12345, 'x')); }),
         "HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n" + std::string(12345, 'x')},
        {written([](auto& out) { Vantor::write_head(out, 204); }),
         "HTTP/1.1 204 No Content\r\n\r\n"},
        {written([](auto& out) {
             // write_head adds no Content-Length of its own, which leaves the caller free to
             // declare chunked framing.
             Vantor::write_head(out, 200, {{"Transfer-Encoding", "chunked"}});
         }),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    std::vector<Case> long_heads;
    // Heads of every length around and beyond what goes to the stream in one write.
    for (const std::size_t length : {462, 463, 464, 465, 482, 483, 484, 5000}) {
        const std::string value(length, 'v');
        // The fixed text of this head takes 48 bytes: 17 for the status line, 10 around the value,
        // 19 for Content-Length and 2 for the blank line. Lengths 462 to 465 thus give heads of
        // 510 to 513 bytes, with 464 landing exactly on 512.
        long_heads.push_back(
            {written([&](auto& out) {
                 Vantor::write_reply(out, 200, "b", {{"X-Long", value}});
             }),
             "HTTP/1.1 200 OK\r\nX-Long: " + value + "\r\nContent-Length: 1\r\n\r\nb"});
        // Without Content-Length the fixed text is 29 bytes, so here it is 482, 483 and 484 that
        // give 511, 512 and 513.
        long_heads.push_back({written([&](auto& out) {
                                  Vantor::write_head(out, 200, {{"X-Long", value}});
                              }),
                              "HTTP/1.1 200 OK\r\nX-Long: " + value + "\r\n\r\n"});
    }
    for (const auto& row : long_heads) {
        EXPECT_EQ(row.written, row.expected);
    }
    for (const auto& row : cases) {
        EXPECT_EQ(row.written, row.expected);
    }
}

// A refusal has two halves, checked together: the exception, and a stream that still holds exactly
// what it held before. The second half lets a caller catch the exception and write a different
// reply.
TEST(WriteReply, RefusesWhatWouldBreakTheHeadAndWritesNothing) {
    // The first four rows fail on the value, where a lone CR or LF is refused just like the pair.
    // The others fail on the name: empty, or holding a space, colon, line break, parenthesis,
    // non-ASCII byte or NUL. The NUL row passes its length, since otherwise the name would be a
    // valid "X".
    const std::vector<Field> bad_fields = {
        {"X-Name", "a\r\nSet-Cookie: x=1"},
        {"X-Name", "a\nSet-Cookie: x=1"},
        {"X-Name", "a\r"},
        {"X-Name", "\n"},
        {"", "v"},
        {"X Name", "v"},
        {"X-Name:", "v"},
        {"X-Name\r\nSet-Cookie", "v"},
        {"X-(Name)", "v"},
        {"X-\xc9", "v"},
        {std::string_view("X\0", 2), "v"},
    };
    const std::string before = "already written";
    for (const auto& field : bad_fields) {
        // PrintToString escapes control bytes, so a CR or LF in the failing row is readable in the
        // trace.
        SCOPED_TRACE(testing::PrintToString(std::string(field.first)) + ": " +
                     testing::PrintToString(std::string(field.second)));
        std::ostringstream out;
        out << before;
        EXPECT_THROW(Vantor::write_field(out, field.first, field.second), std::invalid_argument);
        // A good field before the bad one is not written either.
        EXPECT_THROW(Vantor::write_reply(out, 200, "body", {{"X-Good", "1"}, field}),
                     std::invalid_argument);
        EXPECT_THROW(Vantor::write_head(out, 200, {{"X-Good", "1"}, field}), std::invalid_argument);
        // One comparison covers the three refused calls above. It holds only if every field is
        // checked before the first byte goes out, status line included.
        EXPECT_EQ(out.str(), before);
        EXPECT_TRUE(out.good());
    }
    // These are refused because they are not three-digit codes; being unregistered is no reason,
    // as 599 is written in ExactBytes.
    for (unsigned status : {0U, 99U, 1000U}) {
        std::ostringstream out;
        EXPECT_THROW(Vantor::write_status_line(out, status), std::invalid_argument);
        EXPECT_THROW(Vantor::write_reply(out, status, "body"), std::invalid_argument);
        EXPECT_THROW(Vantor::write_head(out, status), std::invalid_argument);
        EXPECT_EQ(out.str(), "");
    }
}

TEST(WriteReply, FieldsFromARangeBuiltAtRunTime) {
    std::vector<Field> fields{{"Content-Type", "text/plain"}};
    fields.emplace_back("X-Count", "2");
    std::ostringstream reply;
    Vantor::write_reply(reply, 200, "hi", fields);
    EXPECT_EQ(reply.str(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Count: 2\r\n"
              "Content-Length: 2\r\n\r\nhi");
    // Pairs of owned strings are accepted as well as Field, and the space in the name shows that
    // they go through the same check.
    const std::vector<std::pair<std::string, std::string>> owned{{"Bad Name", "x"}};
    std::ostringstream refused;
    EXPECT_THROW(Vantor::write_head(refused, 200, owned), std::invalid_argument);
    EXPECT_EQ(refused.str(), "");
}

// The rows sit on calendar edges: 2000 has a 29 February, while in 2100 the second after 28
// February 23:59:59 is already 1 March. Seconds before the epoch count backwards, and anything
// past the year 9999 is held at its last second, because the format has four year digits.
TEST(HttpDate, ImfFixdate) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& [seconds, text] : cases) {
        const auto date = Vantor::format_http_date(seconds);
        EXPECT_EQ(std::string(date.data(), date.size()), text) << seconds;
    }
}

TEST(HttpDate, NowIsTheCurrentSecondOnEveryThread) {
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The clock is read on both sides of the call because the second may turn during it. If before
    // is 10 and after is 11, the text for either one passes.
    const auto matches_now = [&now] {
        const auto before = now();
        const std::string date(Vantor::http_date_now());
        const auto after = now();
        const auto text = [](std::int64_t second) {
            const auto formatted = Vantor::format_http_date(second);
            return std::string(formatted.data(), formatted.size());
        };
        return date == text(before) || date == text(after);
    };
    EXPECT_TRUE(matches_now());
    // Asks again on a new thread, so that a result prepared only for the first thread would show.
    std::thread other([&] { EXPECT_TRUE(matches_now()); });
    other.join();
    std::ostringstream reply;
    Vantor::write_head(reply, 204, {Vantor::date_field(), Vantor::server_field("shop/1.2")});
    // The date varies from run to run, so only the text around it is compared. Searching with
    // rfind from position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(reply.str().rfind("HTTP/1.1 204 No Content\r\nDate: ", 0), 0u);
    EXPECT_NE(reply.str().find(" GMT\r\nServer: shop/1.2\r\n\r\n"), std::string::npos);
}

// Empty data must write nothing, because a chunk of size zero would end the body. Sizes are in
// hex, so 15 is "f", 16 is "10" and 4096 is "1000"; line breaks inside the data are counted like
// other bytes.
TEST(WriteChunk, SizeInHexAndNothingForEmptyData) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "1\r\na\r\n"},
        {std::string(15, 'x'), "f\r\n" + std::string(15, 'x') + "\r\n"},
        {std::string(16, 'x'), "10\r\n" + std::string(16, 'x') + "\r\n"},
        {std::string(4096, 'x'), "1000\r\n" + std::string(4096, 'x') + "\r\n"},
        {"\r\n", "2\r\n\r\n\r\n"},
    };
    for (const auto& [data, expected] : cases) {
        std::ostringstream out;
        Vantor::write_chunk(out, data);
        EXPECT_EQ(out.str(), expected);
    }
    std::ostringstream out;
    Vantor::write_last_chunk(out);
    EXPECT_EQ(out.str(), "0\r\n\r\n");
}

// Replies built by the helpers on a real connection: the client gets exactly their bytes, can
// tell where each ends, and a refused field sends no reply at all.
TEST(ReplyHelpersOnTheWire, ExactBytesAndNoInjectedField) {
    TestServer test;
    auto& server = test.server;
    server.resources["^/made$"]["POST"] = [](const auto& response, const auto& request) {
        Vantor::write_reply(*response, 201, request->body.read_all(),
                            {{"Location", "/things/1"}, {"Content-Type", "text/plain"}});
    };
    server.resources["^/pieces$"]["GET"] = [&server](const auto& response, const auto&) {
        Vantor::write_head(*response, 200, {{"Transfer-Encoding", "chunked"}});
        Vantor::write_chunk(*response, "Hello, ");
        // The callback's copy of response keeps the reply open until the remaining chunks are
        // written. The empty chunk between them must leave no trace: a "0" size there would end
        // the body before "world".
        server.send(response, [response](const boost::system::error_code&) {
            Vantor::write_chunk(*response, "");
            Vantor::write_chunk(*response, "world");
            Vantor::write_last_chunk(*response);
        });
    };
    // A handler that puts request data into a field, as a careless one would.
    server.resources["^/greet\\?.*$"]["GET"] = [](const auto& response, const auto& request) {
        // The query value arrives percent-decoded, so %0D%0A in the target is a real CR LF by the
        // time it reaches write_reply.
        const auto query = Vantor::parse_query(Vantor::split_target(request->path).query);
        Vantor::write_reply(*response, 200, "hi", {{"X-Name", query.at(0).second}});
    };
    test.start();

    // All three requests go out in one write, so the reply to /greet also has to wait behind the
    // chunked one, which is finished from a callback.
    RawClient client(test.port());
    ASSERT_TRUE(
        client.send("POST /made HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd"
                    "GET /pieces HTTP/1.1\r\n\r\n"
                    "GET /greet?name=ann HTTP/1.1\r\n\r\n"));
    const std::string expected =
        "HTTP/1.1 201 Created\r\nLocation: /things/1\r\nContent-Type: text/plain\r\n"
        "Content-Length: 4\r\n\r\nabcd"
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "7\r\nHello, \r\n5\r\nworld\r\n0\r\n\r\n"
        "HTTP/1.1 200 OK\r\nX-Name: ann\r\nContent-Length: 2\r\n\r\nhi";
    EXPECT_EQ(client.read_exactly(expected.size()), expected);

    // Uses its own connection, since the refusal ends it: write_reply throws out of the handler,
    // and the server closes after a handler's standard exception.
    RawClient injecting(test.port());
    ASSERT_TRUE(
        injecting.send("GET /greet?name=ann%0D%0ASet-Cookie:%20session=stolen HTTP/1.1\r\n\r\n"));
    // Our end closed too, so that the server need not wait for it before closing.
    injecting.shutdown_send();
    // Not even a status line arrives, because the field is refused before anything is written to
    // the response.
    EXPECT_EQ(injecting.read_until_closed(), "");
    EXPECT_TRUE(injecting.closed());
}

}  // namespace
