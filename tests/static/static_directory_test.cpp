// The static-directory helper: the Range parser, the precondition evaluator, HTTP dates, entity
// tags and the request-path resolver by tables of cases; then a server on loopback, asked by a raw
// client for names that try to leave the directory, for directories and for precompressed siblings.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vantor/server.hpp>
#include <vantor/static_directory.hpp>
#include <vantor/unix_server.hpp>

#ifdef VANTOR_TEST_TLS
#include <vantor/https_server.hpp>

#include "certificates.hpp"
#include "command.hpp"
#endif
#include "raw_client.hpp"
#include "scratch_directory.hpp"
#include "test_server.hpp"

namespace {

using Vantor::detail::ByteRangeRequest;
using Vantor::detail::ConditionOutcome;
using Kind = ByteRangeRequest::Kind;

// Each field falls into one of three kinds: a partial range to cut, an unsatisfiable one that
// begins past the end, or whole, where the field is ignored. Both positions are inclusive, so
// bytes=0-0 is one byte and bytes=10- of 100 is 100 - 10 = 90 bytes.
TEST(ByteRange, ReadsOneRangeAgainstTheLength) {
    struct Case {
        const char* field;
        std::uint64_t size;
        Kind kind;
        // Compared only when the kind is partial; the zeros in the other rows are not checked.
        std::uint64_t offset, length;
    };
    // The largest 64-bit number is still read as a position: as an end it is clipped to the last
    // byte, as a start it is unsatisfiable. One more does not fit, and the whole field is ignored.
    // A suffix longer than the file, such as bytes=-500 of 100, gives all of it, while bytes=-0
    // asks for no byte and is unsatisfiable.
    const Case cases[] = {
        {"", 100, Kind::whole, 0, 0},
        {"bytes=0-0", 100, Kind::partial, 0, 1},
        {"bytes=0-99", 100, Kind::partial, 0, 100},
        {"bytes=10-", 100, Kind::partial, 10, 90},
        {"bytes=90-500", 100, Kind::partial, 90, 10},  // clipped to the end
        {"bytes=-10", 100, Kind::partial, 90, 10},
        {"bytes=-500", 100, Kind::partial, 0, 100},
        {"BYTES=5-9", 100, Kind::partial, 5, 5},
        {"bytes=99-", 100, Kind::partial, 99, 1},
        {"bytes=0-18446744073709551615", 100, Kind::partial, 0, 100},
        {"bytes=100-", 100, Kind::unsatisfiable, 0, 0},
        {"bytes=100-200", 100, Kind::unsatisfiable, 0, 0},
        {"bytes=18446744073709551615-", 100, Kind::unsatisfiable, 0, 0},
        {"bytes=-0", 100, Kind::unsatisfiable, 0, 0},
        // Malformed, another unit, or several ranges: the whole representation.
        {"bytes=5-4", 100, Kind::whole, 0, 0},
        {"bytes=-", 100, Kind::whole, 0, 0},
        {"bytes=a-b", 100, Kind::whole, 0, 0},
        {"bytes=1-2x", 100, Kind::whole, 0, 0},
        {"bytes=+1-2", 100, Kind::whole, 0, 0},
        {"bytes 0-1", 100, Kind::whole, 0, 0},
        {"items=0-1", 100, Kind::whole, 0, 0},
        {"bytes=0-1,5-6", 100, Kind::whole, 0, 0},
        {"bytes=0-18446744073709551616", 100, Kind::whole, 0, 0},  // beyond 64 bits
        {"bytes=0-", 0, Kind::whole, 0, 0},  // nothing to cut from an empty file
    };
    for (const auto& c : cases) {
        const auto range = Vantor::detail::parse_byte_range(c.field, c.size);
        EXPECT_EQ(range.kind, c.kind) << c.field;
        if (c.kind == Kind::partial) {
            EXPECT_EQ(range.offset, c.offset) << c.field;
            EXPECT_EQ(range.length, c.length) << c.field;
        }
    }
}

TEST(HttpDate, ReadsAllThreeFormsAndWritesThePreferredOne) {
    constexpr std::int64_t moment = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(Vantor::detail::format_http_date(moment), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(Vantor::detail::format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // The first three texts name the same second, so the two-digit year 94 has to be read as 1994.
    // A wrong zone, an unknown month, a day or hour out of range or missing seconds gives no date
    // at all rather than a near one.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", moment},
        {"Sunday, 06-Nov-94 08:49:37 GMT", moment},
        {"Sun Nov  6 08:49:37 1994", moment},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Vantor::detail::parse_http_date(text), expected) << text;
    }
}

// The fixed width of the nanoseconds keeps the joined number unambiguous: without padding, second
// 1 with 0x23 nanoseconds and second 0x12 with 3 would both read 123. Eight digits are enough,
// since 999999999 is 3b9ac9ff.
TEST(EntityTag, LengthTimeAndInodeInHexadecimalTheNanosecondsInEightDigits) {
    struct Case {
        off_t size;
        time_t seconds;
        long nanoseconds;
        ino_t inode;
        const char* tag;
    };
    // In the second row 13 bytes become d, then the seconds 5f5e0ff are followed directly by
    // 00000005, then comes the inode 1234. The last row holds the largest values, which must be
    // printed without a sign or a cut.
    const Case cases[] = {
        {0, 0, 0, 0, "\"0-000000000-0\""},
        {13, 0x5f5e0ff, 5, 0x1234, "\"d-5f5e0ff00000005-1234\""},
        {0xabcdef, 1, 0x1000000, 1, "\"abcdef-101000000-1\""},
        {INT64_MAX, INT64_MAX, 999999999, UINT64_MAX,
         "\"7fffffffffffffff-7fffffffffffffff3b9ac9ff-ffffffffffffffff\""},
    };
    for (const auto& row : cases) {
        // Zeroed first, then given just the four values that the tag is built from.
        struct stat status {};
        status.st_size = row.size;
        status.st_mtim.tv_sec = row.seconds;
        status.st_mtim.tv_nsec = row.nanoseconds;
        status.st_ino = row.inode;
        EXPECT_EQ(Vantor::detail::entity_tag_of(status), row.tag);
    }
}

// If-Match is weighed first, with If-Unmodified-Since counting only in its absence; then
// If-None-Match, with If-Modified-Since counting only in its absence. An empty string means that
// the field was not sent.
TEST(Preconditions, FollowTheOrderOfEvaluation) {
    const std::string tag = "\"abc\"";
    const Vantor::detail::Validators current{tag, 784111777};
    const char* at = "Sun, 06 Nov 1994 08:49:37 GMT";
    // One second older than the file's own time, the smallest step an HTTP date can show, so the
    // cases separate equal from older.
    const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
    struct Case {
        const char* if_match;
        const char* if_none_match;
        const char* if_modified_since;
        const char* if_unmodified_since;
        ConditionOutcome outcome;
    };
    const auto ok = ConditionOutcome::proceed;
    const auto not_modified = ConditionOutcome::not_modified;
    const auto failed = ConditionOutcome::precondition_failed;
    // An equal date satisfies both date fields: If-Modified-Since answers not modified, and
    // If-Unmodified-Since proceeds. The older date turns both round. A date that cannot be read is
    // ignored, and a tag without its closing quote matches nothing, so both requests proceed.
    const Case cases[] = {
        {"", "", "", "", ok},
        {"", "\"abc\"", "", "", not_modified},
        {"", "W/\"abc\"", "", "", not_modified},  // If-None-Match compares weakly
        {"", "\"x\", \"abc\"", "", "", not_modified},
        {"", " * ", "", "", not_modified},
        {"", "\"x\"", "", "", ok},
        {"", "\"ab", "", "", ok},
        {"", "", at, "", not_modified},
        {"", "", before, "", ok},
        {"", "", "garbage", "", ok},
        // If-None-Match wins over If-Modified-Since, either way.
        {"", "\"x\"", at, "", ok},
        {"", "\"abc\"", before, "", not_modified},
        {"\"abc\"", "", "", "", ok},
        {"*", "", "", "", ok},
        {"W/\"abc\"", "", "", "", failed},  // If-Match compares strongly
        {"\"x\"", "", "", "", failed},
        {"", "", "", before, failed},
        {"", "", "", at, ok},
        // If-Match wins over If-Unmodified-Since; a failed one wins over If-None-Match.
        {"\"abc\"", "", "", before, ok},
        {"\"x\"", "\"abc\"", "", "", failed},
    };
    for (const auto& c : cases) {
        const Vantor::detail::Preconditions fields{c.if_match, c.if_none_match, c.if_modified_since,
                                                   c.if_unmodified_since};
        EXPECT_EQ(Vantor::detail::evaluate_preconditions(fields, current), c.outcome)
            << "If-Match: " << c.if_match << " If-None-Match: " << c.if_none_match
            << " If-Modified-Since: " << c.if_modified_since
            << " If-Unmodified-Since: " << c.if_unmodified_since;
    }
    // Without If-Range the range stands.
    EXPECT_TRUE(Vantor::detail::if_range_allows("", current));
    EXPECT_TRUE(Vantor::detail::if_range_allows("\"abc\"", current));
    EXPECT_TRUE(Vantor::detail::if_range_allows(at, current));
    // The weak form is refused here although If-None-Match takes it: a client joins the range to
    // bytes it already holds, so the two must come from an identical representation.
    EXPECT_FALSE(Vantor::detail::if_range_allows("W/\"abc\"", current));
    EXPECT_FALSE(Vantor::detail::if_range_allows("\"x\"", current));
    EXPECT_FALSE(Vantor::detail::if_range_allows(before, current));
}

// The tail is what follows the route's prefix. The result is a path relative to the served
// directory, or nothing when the text is refused; no file is touched to decide this.
TEST(StaticPath, DecodesOnceAndRefusesWhatCouldLeave) {
    // A parent segment is refused even where it would stay inside, as in a/../b, and equally when
    // its dots or the slashes around it are escaped. Leading slashes are dropped, which keeps the
    // path relative, and an empty one becomes the directory itself. The query is cut off before
    // the segments are judged, so the dots in a.txt?x=../.. do no harm.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"a/b.txt", "a/b.txt"},
        {"a%20b.txt", "a b.txt"},
        {"a%252e%252e/x", "a%2e%2e/x"},  // decoded once only
        {"//etc/passwd", "etc/passwd"},
        {"./a/./b", "a/b"},
        {"", "."},
        {"/", "."},
        {"a.txt?x=../..", "a.txt"},
        {"..", std::nullopt},
        {"a/../b", std::nullopt},
        {"%2e%2e/etc/passwd", std::nullopt},
        {"a/%2E%2E", std::nullopt},
        {"a%2f..%2fb", std::nullopt},
        {"a%00.txt", std::nullopt},
        {"a%zz", std::nullopt},
        {"a%2", std::nullopt},
    };
    for (const auto& [tail, expected] : cases) {
        const auto path = Vantor::detail::resolve_static_path(tail);
        // A refused path is turned into an empty optional, so that one comparison covers both the
        // refusals and the resolved names.
        EXPECT_EQ(path ? std::optional<std::string>(path->relative) : std::nullopt, expected)
            << tail;
    }
    // The slash is reported apart from the path because the replies depend on it: /static/docs is
    // redirected, while /static/docs/ is answered with its index.
    EXPECT_TRUE(Vantor::detail::resolve_static_path("docs/")->trailing_slash);
    EXPECT_FALSE(Vantor::detail::resolve_static_path("docs")->trailing_slash);
}

// Weights matter only as zero or not zero. The wildcard speaks for codings that the field does not
// name, so in "*;q=0.1, br;q=0" it admits gzip while br stays refused. Names are compared whole
// and without regard to case, hence "brotli" and "gzipped" admit nothing.
TEST(AcceptEncoding, NamesWeightsAndTheWildcard) {
    struct Case {
        const char* field;
        bool brotli, gzip;
    };
    const Case cases[] = {
        {"", false, false},
        {"gzip, deflate, br", true, true},
        {"GZIP", false, true},
        {"br;q=0, gzip;q=0.5", false, true},
        {"gzip;q=0.000", false, false},
        {"*", true, true},
        {"*;q=0.1, br;q=0", false, true},
        {"identity", false, false},
        {"brotli, gzipped", false, false},
    };
    for (const auto& c : cases) {
        const auto accepted = Vantor::detail::parse_accept_encoding(c.field);
        EXPECT_EQ(accepted.brotli, c.brotli) << c.field;
        EXPECT_EQ(accepted.gzip, c.gzip) << c.field;
    }
}

TEST(MimeTypes, BuiltInFirstThenTheSystemList) {
    // Extensions are stored in lower case, which is why THING2 is found as thing2. Text after a #
    // is dropped, and a type listed without extensions adds no entry.
    const auto table = Vantor::detail::parse_mime_types(
        "# comment\n"
        "text/html  html htm\n"
        "application/x-thing\tthing THING2 # trailing\n"
        "application/empty\n");
    EXPECT_EQ(table.at("thing"), "application/x-thing");
    EXPECT_EQ(table.at("thing2"), "application/x-thing");
    EXPECT_EQ(table.count("empty"), 0u);

    // There is no such list, so the types found below are the built-in ones; a failed load must
    // not leave the table useless.
    const auto loaded = Vantor::detail::load_mime_types("/nonexistent/mime.types");
    EXPECT_EQ(Vantor::detail::mime_type_of(loaded, "a/index.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(Vantor::detail::mime_type_of(loaded, "movie.webm"), "video/webm");
    EXPECT_EQ(Vantor::detail::mime_type_of(loaded, "no-extension"), "application/octet-stream");
    // A leading dot marks a hidden name, not an extension.
    EXPECT_EQ(Vantor::detail::mime_type_of(loaded, ".hidden"), "application/octet-stream");
    // The dot belongs to the directory; only the last segment may supply the extension.
    EXPECT_EQ(Vantor::detail::mime_type_of(loaded, "d.css/file"), "application/octet-stream");
}

// A served directory with a file, a subdirectory with an index, precompressed siblings, a
// secret beside it and links that point in and out, behind a server on loopback.
class ServedDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        // Lies next to the served root, not in it, so a reply that holds these bytes shows that a
        // request got out.
        write(scratch.file("secret.txt"), "secret\n");
        ::mkdir(root.c_str(), 0755);
        ::mkdir((root + "/docs").c_str(), 0755);
        ::mkdir((root + "/empty").c_str(), 0755);
        write(root + "/hello.txt", "hello, world\n");
        write(root + "/docs/index.html", "<p>docs</p>\n");
        write(root + "/app.js", "plain();\n");
        write(root + "/app.js.gz", "GZ-BYTES");
        write(root + "/app.js.br", "BR-BYTES!");
        // A relative target is resolved from the directory that holds the link, so this leads from
        // root to the secret beside it.
        ASSERT_EQ(::symlink("../secret.txt", (root + "/out").c_str()), 0);
        ASSERT_EQ(::symlink(scratch.file("secret.txt").c_str(), (root + "/absolute").c_str()), 0);
        // Leads out in the middle of a path: /static/up/secret.txt names an ordinary file, and
        // only the directory on the way is a link.
        ASSERT_EQ(::symlink("..", (root + "/up").c_str()), 0);
        ASSERT_EQ(::symlink("hello.txt", (root + "/in").c_str()), 0);
        // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The
        // handler has to answer 404 without getting stuck.
        ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
        Vantor::serve_directory(test.server, "/static/", root);
        // Several service threads share the handler, so that the sanitizers see it so used.
        test.server.config.worker_threads = 4;
        // Comes last, so that the tree, the route and the thread count are in place before the
        // first request.
        test.start();
    }

    // The stream is a temporary, closed and flushed at the end of the statement, so the bytes are
    // in the file when the call returns.
    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // The whole reply to `request`, sent alone on a connection that closes after it.
    std::string ask(const std::string& request) {
        // The request must itself ask for the connection to be closed, since the read below goes
        // on until the server does so.
        vantor_test::RawClient client(test.port());
        client.send(request);
        return client.read_until_closed();
    }

    // Put `fields` together from complete header lines, each with its own line ending: they go in
    // just before the blank line that ends the head.
    std::string get(const std::string& target, const std::string& fields = "") {
        return ask("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields +
                   "\r\n");
    }

    // Declared before root, whose initializer uses it. Members are destroyed in reverse order, so
    // the server goes first and the directory it serves last.
    vantor_test::ScratchDirectory scratch;
    const std::string root = scratch.file("root");
    vantor_test::BasicTestServer<Vantor::Server> test;
};

// Without a line ending the whole text comes back, so a truncated reply shows up in the failed
// comparison.
std::string status_line(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

// The four characters skipped are the blank line's separator. A reply without one counts as having
// an empty body.
std::string body_of(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

TEST_F(ServedDirectory, NamesThatTryToLeaveAreRefused) {
    struct Case {
        const char* target;
        const char* status;
    };
    // The text of the path alone decides the 400 cases. The 403 cases have harmless names, but a
    // link on the way leads outside. 404 covers names that do not exist below the root, a file
    // asked for as a directory, a directory without an index and anything that is not a regular
    // file.
    const Case cases[] = {
        {"/static/../secret.txt", "HTTP/1.1 400 Bad Request"},
        {"/static/%2e%2e/secret.txt", "HTTP/1.1 400 Bad Request"},
        {"/static/docs/%2E%2e/%2e%2e/secret.txt", "HTTP/1.1 400 Bad Request"},
        {"/static/..%2fsecret.txt", "HTTP/1.1 400 Bad Request"},
        {"/static/hello.txt%00.png", "HTTP/1.1 400 Bad Request"},
        {"/static/%zz", "HTTP/1.1 400 Bad Request"},
        {"/static/out", "HTTP/1.1 403 Forbidden"},
        {"/static/absolute", "HTTP/1.1 403 Forbidden"},
        {"/static/up/secret.txt", "HTTP/1.1 403 Forbidden"},
        {"/static//etc/passwd", "HTTP/1.1 404 Not Found"},
        {"/static/missing.txt", "HTTP/1.1 404 Not Found"},
        {"/static/hello.txt/", "HTTP/1.1 404 Not Found"},
        {"/static/empty/", "HTTP/1.1 404 Not Found"},
        {"/static/fifo", "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases) {
        const auto reply = get(c.target);
        EXPECT_EQ(status_line(reply), c.status) << c.target;
        // Searches the whole reply, not just the body: neither the file's content nor the
        // requested name may be echoed.
        EXPECT_EQ(reply.find("secret"), std::string::npos) << c.target;
        // "HTTP/1.1 400 " is 13 characters long, so the cut leaves the reason phrase, which the
        // error body repeats with a newline.
        EXPECT_EQ(body_of(reply), std::string(c.status).substr(13) + "\n") << c.target;
    }
    // A link that stays inside is followed where the kernel checks the walk itself.
    EXPECT_EQ(body_of(get("/static/in")), "hello, world\n");
}

TEST_F(ServedDirectory, FileIndexAndRedirect) {
    const auto file = get("/static/hello.txt");
    EXPECT_EQ(status_line(file), "HTTP/1.1 200 OK");
    EXPECT_NE(file.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(file.find("\r\nContent-Length: 13\r\n"), std::string::npos);
    EXPECT_NE(file.find("\r\nAccept-Ranges: bytes\r\n"), std::string::npos);
    EXPECT_EQ(body_of(file), "hello, world\n");

    const auto index = get("/static/docs/");
    EXPECT_EQ(status_line(index), "HTTP/1.1 200 OK");
    EXPECT_NE(index.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(body_of(index), "<p>docs</p>\n");

    // The slash goes in before the query, which has to survive the redirect.
    const auto redirect = get("/static/docs?x=1");
    EXPECT_EQ(status_line(redirect), "HTTP/1.1 301 Moved Permanently");
    EXPECT_NE(redirect.find("\r\nLocation: /static/docs/?x=1\r\n"), std::string::npos);

    // HEAD: the same head, no body, and the connection still good for the next request.
    vantor_test::RawClient client(test.port());
    // All three requests go out at once and only the last one closes the connection. A body sent
    // after either HEAD would shift the replies that follow, which the checks below would notice.
    client.send(
        "HEAD /static/hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        "HEAD /static/nothing HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /static/hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto replies = client.read_until_closed();
    // The GET reply up to and including its blank line is what HEAD must repeat, including the
    // Content-Length of 13 for a body it does not send.
    const auto head = file.substr(0, file.find("\r\n\r\n") + 4);
    ASSERT_EQ(replies.substr(0, head.size()), head);
    const auto second = replies.substr(head.size());
    EXPECT_EQ(second.find("HTTP/1.1 404 Not Found\r\n"), 0u);
    // The next status line directly after a blank line shows that the 404 to HEAD came without a
    // body too.
    EXPECT_NE(second.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_EQ(replies.substr(replies.size() - 13), "hello, world\n");
}

TEST_F(ServedDirectory, PrecompressedSiblingForClientsThatAcceptIt) {
    struct Case {
        const char* accept;
        const char* body;
        const char* coding;
    };
    // With both codings accepted br is chosen, although gzip is named first. A weight of zero
    // rules br out and leaves gzip.
    const Case cases[] = {
        {"", "plain();\n", nullptr},
        {"Accept-Encoding: gzip\r\n", "GZ-BYTES", "gzip"},
        {"Accept-Encoding: gzip, br\r\n", "BR-BYTES!", "br"},
        {"Accept-Encoding: br;q=0, gzip\r\n", "GZ-BYTES", "gzip"},
        {"Accept-Encoding: identity\r\n", "plain();\n", nullptr},
    };
    for (const auto& c : cases) {
        const auto reply = get("/static/app.js", c.accept);
        EXPECT_EQ(body_of(reply), c.body) << c.accept;
        // The type describes the script itself, not the compressed sibling that was read.
        EXPECT_NE(reply.find("\r\nContent-Type: text/javascript; charset=utf-8\r\n"),
                  std::string::npos);
        // Expected on the plain reply as well: a cache that stored it without this field could
        // hand it to clients that asked for another coding.
        EXPECT_NE(reply.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
        if (c.coding) {
            EXPECT_NE(reply.find("\r\nContent-Encoding: " + std::string(c.coding) + "\r\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(reply.find("Content-Encoding"), std::string::npos);
        }
    }
    // A range applies to the encoded bytes.
    const auto part = get("/static/app.js", "Accept-Encoding: br\r\nRange: bytes=3-\r\n");
    EXPECT_EQ(status_line(part), "HTTP/1.1 206 Partial Content");
    EXPECT_NE(part.find("\r\nContent-Range: bytes 3-8/9\r\n"), std::string::npos);
    EXPECT_EQ(body_of(part), "BYTES!");
}

// Eight threads make 16 requests each, every one on a new connection, with differing ranges in
// flight together. Offsets or buffers shared between requests would give some client the wrong
// tail.
TEST_F(ServedDirectory, ClientsAtOnceEachGetTheirRange) {
    std::vector<std::thread> clients;
    std::atomic<int> right{0};
    for (int client = 0; client < 8; ++client) {
        clients.emplace_back([&, client] {
            for (int request = 0; request < 16; ++request) {
                // Runs from 0 to 11, always inside the 13-byte file, so each request has a
                // satisfiable range of at least two bytes.
                const int first = (client + request) % 12;
                const auto reply =
                    get("/static/hello.txt", "Range: bytes=" + std::to_string(first) + "-\r\n");
                // Adds one for each correct body; the counter is atomic because all clients add to
                // it.
                right += body_of(reply) == std::string("hello, world\n").substr(first);
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    // Read after every client has been joined, so all 128 replies have been counted.
    EXPECT_EQ(right, 8 * 16);
}

TEST(StaticDirectoryOverUnixSocket, ServesARange) {
    vantor_test::ScratchDirectory scratch;
    // 27 bytes: 4 for the opening tag, 18 of text and 5 for the closing tag. The range 4-21 below
    // therefore cuts out exactly the text, as 21 - 4 + 1 = 18.
    std::ofstream(scratch.file("page.html")) << "<h1>over a Unix socket</h1>";
    vantor_test::BasicTestServer<Vantor::UnixServer> test;
    test.server.path = scratch.file("server.sock");
    Vantor::serve_directory(test.server, "/", scratch.file(""));
    test.start();
    vantor_test::RawClient client(vantor_test::UnixPath{test.server.path});
    client.send("GET /page.html HTTP/1.1\r\nRange: bytes=4-21\r\nConnection: close\r\n\r\n");
    const auto reply = client.read_until_closed();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 206 Partial Content");
    EXPECT_NE(reply.find("\r\nContent-Range: bytes 4-21/27\r\n"), std::string::npos);
    EXPECT_EQ(body_of(reply), "over a Unix socket");
}

#ifdef VANTOR_TEST_TLS
TEST(StaticDirectoryOverTls, ARangeAcrossTheCopiedPieces) {
    // Over TLS the file is read in pieces of 128 KiB: the range starts in one and ends two on.
    const vantor_test::Certificates certificates;
    vantor_test::ScratchDirectory scratch;
    std::string bytes;
    // Every line is seven digits and a newline, 8 bytes, which makes 320000 in all. No two lines
    // are alike, so a piece that is skipped, repeated or out of place changes the output.
    for (int line = 0; line < 40000; ++line) {
        bytes += std::to_string(1000000 + line) + "\n";
    }
    std::ofstream(scratch.file("lines.txt")) << bytes;
    vantor_test::BasicTestServer<Vantor::HttpsServer> test(certificates.server_certificate,
                                                           certificates.server_key);
    Vantor::serve_directory(test.server, "/", scratch.file(""));
    test.start();
    // The certificate names localhost, so curl can verify it against the test authority. Its error
    // text is sent to the same output, where a failed comparison will show it.
    const auto result = vantor_test::run_command(
        "curl --silent --show-error --max-time 20 --cacert " + certificates.ca +
        " --range 100000-279999 https://localhost:" + std::to_string(test.port()) +
        "/lines.txt 2>&1");
    EXPECT_EQ(result.status, 0);
    // The last position is inclusive: 279999 - 100000 + 1 = 180000 bytes. Counted from the start
    // of the file, pieces begin at 131072 and 262144, so the range crosses both borders.
    EXPECT_EQ(result.output, bytes.substr(100000, 180000));
}
#endif

TEST(OpenBySegments, RefusesEveryLinkAndStaysBelow) {
    // The walk used where the kernel has no openat2, tried here directly.
    vantor_test::ScratchDirectory scratch;
    ::mkdir(scratch.file("root").c_str(), 0755);
    ::mkdir(scratch.file("root/sub").c_str(), 0755);
    std::ofstream(scratch.file("root/sub/file.txt")) << "x";
    std::ofstream(scratch.file("outside.txt")) << "y";
    ASSERT_EQ(::symlink("../outside.txt", scratch.file("root/out").c_str()), 0);
    ASSERT_EQ(::symlink("sub", scratch.file("root/link").c_str()), 0);
    // O_PATH gives a handle that serves only as the starting point for opens relative to it.
    const Vantor::detail::FileHandle root(
        ::open(scratch.file("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // errno is read only after a failed open, when it still holds the reason; on success it could
    // be left over from an earlier call.
    const auto open_errno = [&](const char* name) {
        const Vantor::detail::FileHandle file(Vantor::detail::open_by_segments(root.get(), name));
        return file ? 0 : errno;
    };
    EXPECT_EQ(open_errno("sub/file.txt"), 0);
    EXPECT_EQ(open_errno("out"), ELOOP);
    // This link stays inside the root and is refused all the same: the walk follows no link,
    // unlike the kernel-checked one that serves /static/in.
    EXPECT_EQ(open_errno("link/file.txt"), ENOTDIR);  // O_NOFOLLOW on a directory's link
    EXPECT_EQ(open_errno("sub/missing"), ENOENT);
    // A regular file in the middle of a path cannot be walked through.
    EXPECT_EQ(open_errno("sub/file.txt/x"), ENOTDIR);
}

}  // namespace
