// The pure parts of HTTP/2 serving: telling the connection preface from HTTP/1.1, and reading
// the reply head a handler wrote into what a HEADERS frame carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <vantor/detail/h2_preface.hpp>
#include <vantor/detail/h2_reply_stream.hpp>
#include <vantor/detail/reply_head_reader.hpp>

#include "recording_reply_sink.hpp"

namespace {

using Vantor::detail::PrefaceMatch;
using Vantor::detail::ReplyFraming;
using Vantor::detail::ReplyHead;
using Vantor::detail::ReplyHeadOutcome;

// The verdict turns on the first byte that differs. "PUT" shares only its "P" with the preface, so
// its second byte settles http1, while a lone "P" must stay partial because either protocol may
// still follow. Calling it too early would send a slow HTTP/2 client down the HTTP/1.1 path.
TEST(H2Preface, TellsThePrefaceFromHttp1) {
    // The preface is 24 bytes long: 14 for "PRI * HTTP/2.0", four for the two line ends, two for
    // "SM" and four more for the last two line ends. The row that cuts off one byte therefore
    // offers 23 and must still be partial.
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // Bytes behind a whole preface do not change the answer, since a client may send its first
    // frame in the same packet. That row gives its length, 4, because a string built from the
    // literal alone would stop at the first NUL. The comparison is case-sensitive, as the "pri"
    // row shows.
    const std::vector<std::pair<std::string, PrefaceMatch>> cases = {
        {"", PrefaceMatch::partial},
        {"P", PrefaceMatch::partial},
        {"PRI * HTTP/2.0\r\n", PrefaceMatch::partial},
        {preface.substr(0, preface.size() - 1), PrefaceMatch::partial},
        {preface, PrefaceMatch::h2},
        {preface + std::string("\0\0\0\x4", 4), PrefaceMatch::h2},
        {"G", PrefaceMatch::http1},
        {"GET / HTTP/1.1\r\n\r\n", PrefaceMatch::http1},
        {"PUT / HTTP/1.1\r\n", PrefaceMatch::http1},
        {"PRI / HTTP/1.1\r\n", PrefaceMatch::http1},
        {"PRI * HTTP/2.0\r\n\r\nXX", PrefaceMatch::http1},
        {"pri * HTTP/2.0", PrefaceMatch::http1},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(Vantor::detail::recognise_h2_preface(bytes), expected) << bytes;
    }
}

// One row of the table below, filled by position. The defaults let a partial or invalid row stop
// after its outcome, and a row that needs a later member has to spell out those before it: "1xx
// alone" gives 0 and false only to reach its rest.
struct ReplyCase {
    const char* what;
    std::string bytes;
    ReplyHeadOutcome outcome;
    int status = 0;
    // Names are in lower case here, because the loop lowers what was read before comparing. Order
    // and repeats count.
    std::vector<std::pair<std::string, std::string>> fields = {};
    ReplyFraming framing = ReplyFraming::none;
    // Stays 0 unless the framing is by length, even where a Content-Length was written: the
    // chunked row carries a 9 and the HEAD row a 100, and both expect 0 here.
    std::uint64_t length = 0;
    // Tells the reader that the request was HEAD. The Content-Length field is then still passed
    // on, but the framing becomes none, so that nobody waits for 100 bytes that will not come.
    bool to_head = false;
    std::string rest = {};  // after the head: its body, or the next head
};

TEST(ReplyHeadReader, ReadsHandlerHeadsForHttp2) {
    using O = ReplyHeadOutcome;
    using F = ReplyFraming;
    // Partial and invalid must be kept apart: partial means more bytes may complete the head,
    // invalid that none can. "hello" with its line end is refused without waiting for a blank
    // line, while "HTTP/1.1 20" may yet become a 200 and stays partial.
    const std::vector<ReplyCase> cases = {
        {"length-framed",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
         O::complete,
         200,
         {{"content-type", "text/plain"}, {"content-length", "5"}},
         F::length,
         5,
         false,
         "hello"},
        {"no reason phrase", "HTTP/1.1 404\r\n\r\n", O::complete, 404, {}, F::until_end},
        {"an empty reason phrase", "HTTP/1.0 500 \r\n\r\n", O::complete, 500, {}, F::until_end},
        {"bare line feeds",
         "HTTP/1.1 200 OK\nA: b\n\n",
         O::complete,
         200,
         {{"a", "b"}},
         F::until_end},
        {"blanks around a value",
         "HTTP/1.1 200 OK\r\nA:  b c \t\r\nB:\r\n\r\n",
         O::complete,
         200,
         {{"a", "b c"}, {"b", ""}},
         F::until_end},
        {"equal lengths twice",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n",
         O::complete,
         200,
         {{"content-length", "2"}, {"content-length", "2"}},
         F::length,
         2},
        {"chunked, its framing dropped",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\nX: y\r\n\r\n",
         O::complete,
         200,
         {{"x", "y"}},
         F::chunked},
        {"connection-specific fields dropped",
         "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nKeep-Alive: 5\r\nX-Hop: 1\r\n"
         "Upgrade: h2c\r\nProxy-Connection: x\r\nTE: gzip\r\nX-End: 2\r\nContent-Length: 0\r\n\r\n",
         O::complete,
         200,
         {{"x-end", "2"}, {"content-length", "0"}},
         F::length,
         0},
        {"te trailers kept",
         "HTTP/1.1 200 OK\r\nTE: Trailers\r\n\r\n",
         O::complete,
         200,
         {{"te", "Trailers"}},
         F::until_end},
        {"a field named by a Connection after it",
         "HTTP/1.1 200 OK\r\nX-Hop: 1\r\nConnection: x-hop\r\n\r\n",
         O::complete,
         200,
         {},
         F::until_end},
        {"204 has no body",
         "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n",
         O::complete,
         204,
         {{"content-length", "3"}},
         F::none},
        {"304 has no body",
         "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
         O::complete,
         304,
         {},
         F::none},
        {"1xx alone",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         O::complete,
         100,
         {},
         F::none,
         0,
         false,
         "HTTP/1.1 200 OK\r\n\r\n"},
        {"a reply to HEAD",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
         O::complete,
         200,
         {{"content-length", "100"}},
         F::none,
         0,
         true},
        {"not yet ended", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", O::partial},
        {"nothing yet", "", O::partial},
        {"a first line still coming", "HTTP/1.1 20", O::partial},
        {"HTTP/1.1 missing", "200 OK\r\n\r\n", O::invalid},
        {"a wrong protocol", "HTTP/2 200 OK\r\n\r\n", O::invalid},
        {"garbage judged at its first line", "hello\r\n", O::invalid},
        {"a two-digit status", "HTTP/1.1 20 OK\r\n\r\n", O::invalid},
        {"a status below 100", "HTTP/1.1 099 X\r\n\r\n", O::invalid},
        {"a status above 599", "HTTP/1.1 600 X\r\n\r\n", O::invalid},
        {"101, which HTTP/2 cannot switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", O::invalid},
        {"no blank before the reason", "HTTP/1.1 200OK\r\n\r\n", O::invalid},
        {"a control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", O::invalid},
        {"a stray carriage return", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", O::invalid},
        {"no colon", "HTTP/1.1 200 OK\r\nA b\r\n\r\n", O::invalid},
        {"a blank before the colon", "HTTP/1.1 200 OK\r\nA : b\r\n\r\n", O::invalid},
        {"a folded line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", O::invalid},
        {"an empty name", "HTTP/1.1 200 OK\r\n: b\r\n\r\n", O::invalid},
        {"a NUL in a value", std::string("HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n", 28), O::invalid},
        {"lengths that disagree",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", O::invalid},
        {"a length that does not read", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
         O::invalid},
        {"a coding HTTP/2 cannot carry", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
         O::invalid},
        {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
         O::invalid},
    };
    for (const auto& c : cases) {
        ReplyHead head;
        const auto read = Vantor::detail::read_reply_head(c.bytes, c.to_head, head);
        // A wrong outcome ends the whole test, not just this row, since the checks below would
        // then read a head that was never filled as expected.
        ASSERT_EQ(read.outcome, c.outcome) << c.what;
        if (c.outcome != O::complete) {
            continue;
        }
        EXPECT_EQ(head.status, c.status) << c.what;
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& field : head.fields) {
            // Names as written: the session lower-cases them as it copies them.
            std::string name(field.name);
            // The lambda takes an unsigned char because std::tolower is undefined for negative
            // values other than EOF, which a plain char above 127 can be.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            fields.emplace_back(std::move(name), field.value);
        }
        // Comparing whole vectors also catches a field that should have been dropped, such as
        // X-Hop, which must go whether the Connection field naming it comes before or after it.
        EXPECT_EQ(fields, c.fields) << c.what;
        EXPECT_EQ(head.framing, c.framing) << c.what;
        EXPECT_EQ(head.content_length, c.length) << c.what;
        // The count of consumed bytes must end right behind the blank line. In the first row the
        // head takes 17 + 26 + 19 + 2 = 64 bytes, leaving "hello". Rows without a rest require
        // that the whole input was taken.
        EXPECT_EQ(c.bytes.substr(read.consumed), c.rest) << c.what;
    }
}

// A chunked reply is decoded into plain data by the same decoder as request bodies, its
// trailer fields checked and dropped.
TEST(ReplyHeadReader, AChunkedBodyDecodesIntoData) {
    // The chunks hold 5 and 7 bytes. The second has an extension and the last is followed by a
    // trailer field, neither of which may show up in the decoded data.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\n";
    ReplyHead head;
    const auto read = Vantor::detail::read_reply_head(reply, false, head);
    ASSERT_EQ(read.outcome, ReplyHeadOutcome::complete);
    ASSERT_EQ(head.framing, ReplyFraming::chunked);
    // One decoder sees the whole body, as it must remember between feeds where in a chunk it
    // stands.
    Vantor::detail::ChunkedDecoder decoder(Vantor::detail::reply_chunk_limits);
    std::string data;
    const auto body = std::string_view(reply).substr(read.consumed);
    // Byte by byte, as a handler may write it.
    for (const char byte : body) {
        // Data comes out through the callback, possibly in several pieces, so it is appended.
        const auto fed = decoder.feed(
            &byte, 1, [&](const char* piece, std::size_t size) { data.append(piece, size); });
        // Only malformed is ruled out here, because the status changes on the way from unfinished
        // to done.
        ASSERT_NE(fed.status, Vantor::detail::ChunkedStatus::malformed);
    }
    EXPECT_EQ(data, "hello, world");
    // An empty feed adds no input and just asks for the status. Done shows that the decoder saw
    // the end of the trailer, not merely the chunk of size zero.
    EXPECT_EQ(decoder.feed("", 0, [](const char*, std::size_t) {}).status,
              Vantor::detail::ChunkedStatus::done);
}

}  // namespace

namespace {

using Vantor::detail::H2ReplyStream;

// What a reply stream told its sink, as text: "1xx:100 head:200:body data:... end".
using RecordingSink = vantor_test::RecordingReplySink;

// One reply as a handler writes it, and what must reach the sink. Refused rows still list events
// and data, since whatever was passed on before the fault was found cannot be taken back.
struct StreamCase {
    const char* what;
    std::string written;
    bool to_head;
    bool accepted;  // by feed and finish
    // Each event is followed by a space, the last one too. Data is left out and compared through
    // body, because the number of pieces it arrives in depends on how the input was cut.
    std::string events;
    std::string body;
};

// A reply without a body ends with its head ("none") and gives no separate end. An end does not
// mean acceptance either: with "okAND MORE" under a length of 2, the body ends properly and the
// surplus is then refused.
TEST(H2ReplyStream, TurnsHandlerBytesIntoHeadsDataAndEnd) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<StreamCase> cases = {
        {"length-framed", ok + "Content-Length: 5\r\n\r\nhello", false, true, "head:200:body end ",
         "hello"},
        {"an empty length-framed body", ok + "Content-Length: 0\r\n\r\n", false, true,
         "head:200:none ", ""},
        {"chunked, decoded",
         ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;x\r\n!\r\n0\r\nT: 1\r\n\r\n",
         false, true, "head:200:body end ", "hello!"},
        {"until the reply ends", ok + "\r\nall of it", false, true, "head:200:body end ",
         "all of it"},
        {"1xx heads before the final one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok +
             "Content-Length: 2\r\n\r\nok",
         false, true, "1xx:100 1xx:103 head:200:body end ", "ok"},
        {"HEAD", ok + "Content-Length: 5\r\n\r\n", true, true, "head:200:none ", ""},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, true, "head:204:none ", ""},
        {"bytes behind the body", ok + "Content-Length: 2\r\n\r\nokAND MORE", false, false,
         "head:200:body end ", "ok"},
        {"a body for HEAD, dropped", ok + "Content-Length: 2\r\n\r\nok", true, true,
         "head:200:none ", ""},
        {"a body for 204", "HTTP/1.1 204 No Content\r\n\r\nok", false, false, "head:204:none ", ""},
        {"a body cut short", ok + "Content-Length: 5\r\n\r\nhel", false, false, "head:200:body ",
         "hel"},
        {"a chunked body cut short", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", false,
         false, "head:200:body ", "hel"},
        {"malformed chunks", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, false,
         "head:200:body ", ""},
        {"a head that never ends", ok + "A: b\r\n", false, false, "", ""},
        {"a head over the bound", ok + "A: " + std::string(300, 'a') + "\r\n\r\n", false, false, "",
         ""},
        {"an invalid head", "HTTP/1.1 200 OK\r\nA b\r\n\r\n", false, false, "", ""},
        {"nothing at all", "", false, false, "", ""},
    };
    for (const auto& c : cases) {
        // Whole, a byte at a time, and in pieces that split a head from its body, as views or as
        // buffers handed over (a file's pieces): the same events and the same data.
        for (const bool owned : {false, true}) {
            // The first size exceeds the input, so it goes in as one piece, and it is nonzero even
            // for an empty reply. With pieces of 7, the 38-byte head of the first row ends inside
            // the sixth piece, which carries 3 bytes of head and 4 of body.
            for (const std::size_t piece : {c.written.size() + 1, std::size_t{1}, std::size_t{7}}) {
                // The 256 bounds the head: the row with 300 letters in one field must fail, while
                // the other heads fit well below it.
                H2ReplyStream stream(c.to_head, 256);
                RecordingSink sink;
                bool accepted = true;
                // Feeding stops at the first refusal.
                for (std::size_t at = 0; at < c.written.size() && accepted; at += piece) {
                    const auto bytes = std::string_view(c.written).substr(at, piece);
                    // The owned variant hands over a temporary string, while the view points into
                    // the row, which outlives the stream.
                    accepted = owned ? stream.feed_owned(std::string(bytes), sink)
                                     : stream.feed(bytes, sink);
                }
                // Finish is skipped once a feed was refused. It is what refuses an empty reply,
                // for which the loop never runs, and a reply cut short, where only the end of
                // input shows that "hel" will not grow to 5 bytes.
                accepted = accepted && stream.finish(sink);
                const auto how = ", pieces of " + std::to_string(piece) + (owned ? ", owned" : "");
                EXPECT_EQ(accepted, c.accepted) << c.what << how;
                EXPECT_EQ(sink.events, c.events) << c.what << how;
                EXPECT_EQ(sink.body, c.body) << c.what << how;
            }
        }
    }
}

}  // namespace
