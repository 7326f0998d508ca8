// The multipart/form-data parser: boundaries from Content-Type, and bodies fed whole, split at
// every offset and one byte at a time, each reading the same parts or the same error.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <vantor/multipart.hpp>

#include "multipart_log.hpp"

namespace {

using Vantor::BoundaryError;
using Vantor::MultipartLimits;
using Vantor::MultipartParser;
using Vantor::MultipartStatus;

// Each row gives a Content-Type value with the boundary and error it must yield. A refused value
// leaves the boundary empty, and the two errors stay apart: invalid means form data whose boundary
// cannot be used, not_form_data means another media type or none.
TEST(FormDataBoundary, FromContentType) {
    struct Case {
        std::string content_type;
        std::string boundary;
        BoundaryError error;
    };
    // Seventy characters is the longest boundary MIME allows, so the row with 70 is accepted and
    // the one with 71 is refused.
    const std::string seventy(70, 'x');
    // Quoting widens what a boundary may hold only as far as MIME's own character set: a blank or
    // a colon inside the quotes passes, while a trailing blank or a semicolon is refused. A second
    // boundary parameter makes the value invalid instead of the first or last one winning.
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=abc", "abc", BoundaryError::none},
        {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c", BoundaryError::none},
        {"multipart/form-data; charset=utf-8; BOUNDARY=----WebKitFormBoundaryx7",
         "----WebKitFormBoundaryx7", BoundaryError::none},
        {"multipart/form-data; boundary=" + seventy, seventy, BoundaryError::none},
        {"multipart/form-data; boundary=" + seventy + "x", "", BoundaryError::invalid},
        {"multipart/form-data; boundary=\"\"", "", BoundaryError::invalid},
        {"multipart/form-data; boundary=\"ab \"", "", BoundaryError::invalid},
        {"multipart/form-data; boundary=\"a;b\"", "", BoundaryError::invalid},
        {"multipart/form-data", "", BoundaryError::invalid},
        {"multipart/form-data; boundary=a; boundary=b", "", BoundaryError::invalid},
        {"multipart/form-data; boundary=\"abc", "", BoundaryError::invalid},
        {"multipart/mixed; boundary=abc", "", BoundaryError::not_form_data},
        {"application/x-www-form-urlencoded", "", BoundaryError::not_form_data},
        {"", "", BoundaryError::not_form_data},
    };
    for (const auto& row : cases) {
        const auto found = Vantor::form_data_boundary(row.content_type);
        EXPECT_EQ(found.error, row.error) << row.content_type;
        EXPECT_EQ(found.value, row.boundary) << row.content_type;
    }
}

// A request without the header reads as not form data. So does one with two such headers, though
// each would be accepted alone: neither "z" nor "y" is chosen, and the differing letter case of
// the names does not hide the second.
TEST(FormDataBoundary, FromTheRequestsOneContentType) {
    Vantor::Request request{Vantor::detail::Peer{}};
    EXPECT_EQ(Vantor::form_data_boundary(request).error, BoundaryError::not_form_data);
    request.headers.emplace("content-type", "multipart/form-data; boundary=z");
    EXPECT_EQ(Vantor::form_data_boundary(request).value, "z");
    request.headers.emplace("Content-Type", "multipart/form-data; boundary=y");
    EXPECT_EQ(Vantor::form_data_boundary(request).error, BoundaryError::not_form_data);
}

// What a run over one body left behind: the text the log gathered and the status from finish(),
// not that of the last feed.
struct Reading {
    std::string parts;
    MultipartStatus status;
};

// Feeds `body` in pieces that end at each of `cuts` and at the end, then finishes.
Reading read(const std::string& body, const std::vector<std::size_t>& cuts,
             const MultipartLimits& limits, const std::string& boundary = "b") {
    MultipartParser parser(boundary, limits);
    vantor_test::MultipartLog log;
    // The cuts must not decrease, since to - from is unsigned and would wrap. Equal cuts, or a cut
    // at 0, give empty pieces, which the parser must take without harm. With 5 bytes and a cut at
    // 2, the pieces are bytes 0 to 1 and 2 to 4.
    std::size_t from = 0;
    auto status = MultipartStatus::need_more;
    // One piece more than there are cuts, the last running to the end of the body. Any status but
    // need_more ends the loop, so after the closing boundary or an error the later pieces are not
    // fed.
    for (std::size_t piece = 0; piece <= cuts.size() && status == MultipartStatus::need_more;
         ++piece) {
        const std::size_t to = piece < cuts.size() ? cuts[piece] : body.size();
        const auto result = parser.feed(body.data() + from, to - from, log);
        // A parser that asks for more must have taken the whole piece, because the next one starts
        // at `to` and bytes left over would be lost. Stopping short is allowed only with another
        // status.
        EXPECT_TRUE(result.status != MultipartStatus::need_more || result.consumed == to - from);
        status = result.status;
        from = to;
    }
    EXPECT_TRUE(log.in_order);
    // Only finish() can tell that the input ended too early: a body without its closing boundary
    // still says need_more after the last feed and becomes truncated here.
    return {log.text, parser.finish()};
}

// Every way of cutting `body` in two, and one byte at a time, reads as it does whole.
void expect_any_split_reads_alike(const std::string& body, const Reading& whole,
                                  const MultipartLimits& limits) {
    // Collects every offset from 0 to the body's size, so the same loop that tries the single cuts
    // also builds the list for the bytewise run. That list starts with an empty piece, as its
    // first cut is 0.
    std::vector<std::size_t> bytes;
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const auto split = read(body, {cut}, limits);
        EXPECT_EQ(split.parts, whole.parts);
        EXPECT_EQ(split.status, whole.status);
        bytes.push_back(cut);
    }
    SCOPED_TRACE("a byte at a time");
    const auto bytewise = read(body, bytes, limits);
    EXPECT_EQ(bytewise.parts, whole.parts);
    EXPECT_EQ(bytewise.status, whole.status);
}

// A part of the body whose boundary is "b": its disposition's parameters after "form-data; ",
// any more header lines, and its data.
std::string part(const std::string& parameters, const std::string& data,
                 const std::string& more_head = "") {
    // The CRLF after the data belongs to the next boundary, not to the data, so a part has to be
    // followed by another part or by "--b--" to end properly. Each line in more_head must bring
    // its own CRLF, as the empty line that closes the head follows directly.
    return "--b\r\nContent-Disposition: form-data; " + parameters + "\r\n" + more_head + "\r\n" +
           data + "\r\n";
}

// The name goes between quotes as it is, so one holding a quote or a backslash would need escaping
// by the caller.
std::string field(const std::string& name, const std::string& data) {
    return part("name=\"" + name + "\"", data);
}

// An open head: the boundary line and one header line, without the empty line that would end it.
// Tests append further header lines or a bare CRLF, and substr(5) drops the "--b\r\n" to get the
// header line alone.
const std::string disposition_a = "--b\r\nContent-Disposition: form-data; name=a\r\n";

// The expected parts are in the log's format: name, the filename in parentheses if one was given,
// the type, then the data in brackets. The closing bracket and newline appear only once the part
// has ended, so a missing bracket shows a part cut off.
struct Case {
    const char* what;
    std::string body;
    std::string parts;
    MultipartStatus status;
};

// Only the uncut reading is held against the row; the split readings are held against the uncut
// one. A failure under a "cut at" trace therefore means that the result depends on how the input
// was divided.
void check(const std::vector<Case>& cases, const MultipartLimits& limits = {}) {
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const auto whole = read(row.body, {}, limits);
        EXPECT_EQ(whole.parts, row.parts);
        EXPECT_EQ(whole.status, row.status);
        expect_any_split_reads_alike(row.body, whole, limits);
    }
}

constexpr auto done = MultipartStatus::done;

TEST(MultipartParser, PartsAndTheirHeads) {
    // The length is given because the first byte is NUL, at which a plain C string would end. The
    // rest is made of CRs, LFs and dashes that begin like a boundary line and then break off.
    const std::string binary("\0\xff\r\r\n-\n--\r\n-", 12);
    // A part without a Content-Type is logged as text/plain. A filename that is present but empty
    // still prints its parentheses, "f()", which keeps an empty file input distinct from a field.
    check({
        {"a field and a file",
         field("a", "hello") +
             part("name=f; filename=\"x.bin\"", binary,
                  "Content-Type: application/octet-stream\r\n") +
             "--b--",
         "a text/plain [hello]\nf(x.bin) application/octet-stream [" + binary + "]\n", done},
        {"preamble, epilogue, and no CRLF after the closing boundary",
         "ignored -- b\r\n--c\r\n" + field("a", "1") + "--b--\r\nafter\r\n--b\r\n",
         "a text/plain [1]\n", done},
        {"an empty field, an empty file input, no parts at all",
         field("e", "") +
             part("name=f; filename=\"\"", "", "Content-Type: application/octet-stream\r\n") +
             "--b--",
         "e text/plain []\nf() application/octet-stream []\n", done},
        {"a body of the closing boundary alone", "--b--", "", done},
        {"names and values in any letter case, blanks around",
         "--b\r\ncontent-disposition:FORM-DATA ;  NAME=\"n\"\t\r\nCONTENT-TYPE:  image/png  "
         "\r\nX-Other: 1\r\n\r\nP\r\n--b--",
         "n image/png [P]\n", done},
        {"quoted names keep bytes and take escapes; a backslash in a Windows path stays",
         "--b\r\nContent-Disposition: form-data; name=\"a;b=\\\"c\\\\\"; "
         "filename=\"C:\\dir\\\xc3\xa9.txt\"\r\n\r\nx\r\n--b--",
         "a;b=\"c\\(C:\\dir\\\xc3\xa9.txt) text/plain [x]\n", done},
    });
}

TEST(MultipartParser, BoundaryLikeBytesInsideData) {
    // Exactly one CRLF before the boundary is dropped. Data of three CRs is followed by "\r\n--b",
    // so the parser meets four CRs in a row and must return the first three as data, letting only
    // the fourth begin the match.
    check({
        {"CR and LF before the boundary belong to the data",
         field("a", "\r\r\n\r\n") + field("c", "\n") + "--b--",
         "a text/plain [\r\r\n\r\n]\nc text/plain [\n]\n", done},
        {"the boundary not at a line's start, and -- not followed by it",
         field("a", "x--b\r\n-b\r\n--\r\n--c\r\n-\r\n") + "--b--",
         "a text/plain [x--b\r\n-b\r\n--\r\n--c\r\n-\r\n]\n", done},
        {"a CR that ends a run of CRs starts the boundary", field("a", "\r\r\r") + "--b--",
         "a text/plain [\r\r\r]\n", done},
        {"transport padding after the boundaries",
         disposition_a + "\r\n1\r\n--b \t\r\n" +
             "Content-Disposition: form-data; "
             "name=c\r\n\r\n2\r\n--b--  \r\n",
         "a text/plain [1]\nc text/plain [2]\n", done},
    });
    // A long boundary, so that much of it can be under way when the bytes turn out to be data.
    const std::string body =
        "--boundary:x\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--boundary:"
        "\r\n--boundary\r\n--boundary:x\r\n--boundary:x--";
    // After "\r\n--boundary:" 13 bytes have matched when a CR comes instead of "x". Those 13 must
    // be given back as data, while that same CR opens the next attempt; dropping it would lose the
    // match that follows.
    EXPECT_EQ(read(body, {}, {}, "boundary:x").parts,
              "a text/plain [\r\n--boundary:\r\n--boundary]\n");
}

// Bad bytes on the boundary line itself are malformed, faults within a head are bad_head, and
// input that merely stops is truncated.
TEST(MultipartParser, MalformedBodies) {
    const auto malformed = MultipartStatus::malformed;
    const auto bad_head = MultipartStatus::bad_head;
    const auto truncated = MultipartStatus::truncated;
    // A part is logged only after its whole head has been accepted, so the head errors expect no
    // text. In "--bb" the part has already ended at the matched boundary, hence its closing
    // bracket. In the part cut short, the trailing "\r\n--" is held back as a possible boundary
    // and does not show up as data.
    check({
        {"no closing boundary", field("a", "1"), "a text/plain [1", truncated},
        {"a part cut short", disposition_a + "\r\nabc\r\n--", "a text/plain [abc", truncated},
        {"a head cut short", disposition_a, "", truncated},
        {"preamble only", "no boundary here\r\n-", "", truncated},
        {"empty", "", "", truncated},
        {"the boundary followed by other bytes", field("a", "1") + "--bb\r\n", "a text/plain [1]\n",
         malformed},
        {"padding then other bytes", "--b \tx\r\n", "", malformed},
        {"a single dash after the boundary", "--b-\r\n", "", malformed},
        {"a bare LF after the boundary", "--b\nContent-Disposition: form-data; name=a\n\n", "",
         malformed},
        {"a bare CR after the boundary", "--b\r\r\n", "", malformed},
        {"a bare LF ending a head line",
         disposition_a.substr(0, disposition_a.size() - 2) + "\n\r\n", "", bad_head},
        {"a bare CR in a head line", "--b\r\nContent-Disposition: form-data;\r name=a\r\n\r\n", "",
         bad_head},
        {"a head line without a colon", disposition_a + "Content-Type\r\n\r\n", "", bad_head},
        {"a folded head line", disposition_a + " ; filename=x\r\n\r\n", "", bad_head},
        {"a blank before the colon", "--b\r\nContent-Disposition : form-data; name=a\r\n\r\n", "",
         bad_head},
        {"no Content-Disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", "",
         bad_head},
        {"two Content-Dispositions", disposition_a + disposition_a.substr(5) + "\r\n", "",
         bad_head},
        {"two Content-Types", disposition_a + "Content-Type: a/b\r\nContent-Type: a/b\r\n\r\n", "",
         bad_head},
        {"another disposition type", "--b\r\nContent-Disposition: attachment; name=a\r\n\r\n", "",
         bad_head},
        {"a disposition that does not parse", "--b\r\nContent-Disposition: form-data; name\r\n\r\n",
         "", bad_head},
        {"a name given twice", "--b\r\nContent-Disposition: form-data; name=a; Name=b\r\n\r\n", "",
         bad_head},
        {"no name", "--b\r\nContent-Disposition: form-data; filename=x\r\n\r\n", "",
         MultipartStatus::no_name},
        {"an empty name", "--b\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n", "",
         MultipartStatus::no_name},
    });
}

TEST(MultipartParser, Limits) {
    MultipartLimits limits;
    limits.max_parts = 2;
    // The first part's head is exactly this long: its two lines and the empty one.
    const std::string two_fields = "--b\r\nContent-Disposition: form-data; name=a\r\nX: 1\r\n\r\n";
    // The 5 bytes taken off are "--b\r\n", which do not count towards the head. That leaves 40 + 6
    // + 2 = 48, and "X: 12" in place of "X: 1" makes 49, one too many.
    limits.max_head_bytes = two_fields.size() - 5;
    // The limit must also act on a line that has not ended: the row with 100 letters and no CR
    // gives head_too_large, not truncated, so an endless line cannot make the parser store it all.
    // A part beyond max_parts is refused before anything of it is logged, and the earlier parts
    // stay.
    check(
        {
            {"as many parts as allowed, a head at the byte limit",
             two_fields + "1\r\n" + field("c", "2") + "--b--",
             "a text/plain [1]\nc text/plain [2]\n", done},
            {"a part too many", field("a", "1") + field("c", "2") + field("d", "3") + "--b--",
             "a text/plain [1]\nc text/plain [2]\n", MultipartStatus::too_many_parts},
            {"a head a byte too long", disposition_a + "X: 12\r\n\r\n", "",
             MultipartStatus::head_too_large},
            {"a head line too long without its CR",
             "--b\r\nContent-Disposition: form-data; name=" + std::string(100, 'a'), "",
             MultipartStatus::head_too_large},
        },
        limits);
    // A fresh set of limits, so that only the number of fields is tightened. Exceeding it gives
    // the same status as too many bytes.
    MultipartLimits fields;
    fields.max_head_fields = 2;
    check(
        {
            {"as many fields as allowed", two_fields + "1\r\n--b--", "a text/plain [1]\n", done},
            {"a field too many", disposition_a + "X: 1\r\nY: 2\r\n\r\n", "",
             MultipartStatus::head_too_large},
        },
        fields);
}

// However large a part, what the handler has been given lags what was fed by less than the
// boundary, and the data arrives whole.
TEST(MultipartParser, KeepsBackNoMoreThanTheBoundary) {
    const std::string boundary = "----WebKitFormBoundaryAbC123";
    const std::string head =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=f; filename=big\r\n\r\n";
    std::string data;
    // Every seventh piece is a false start: CRLF, two dashes and up to 22 of the boundary's 28
    // characters. The next piece begins with "l", which never continues the boundary, so the data
    // cannot hold a real one.
    for (int i = 0; data.size() < 300000; ++i) {
        data += i % 7 ? "line of data\r\n" : "\r\n--" + boundary.substr(0, i % 23);
    }
    const std::string body = head + data + "\r\n--" + boundary + "--";
    MultipartParser parser(boundary);
    vantor_test::MultipartLog log;
    // The log writes this before the part's first data byte, so its length is subtracted to count
    // the data delivered.
    const std::string begun = "f(big) text/plain [";
    for (std::size_t at = 0; at < body.size(); at += 997) {
        const std::size_t end = std::min<std::size_t>(at + 997, body.size());
        ASSERT_EQ(parser.feed(body.data() + at, end - at, log).consumed, end - at);
        // From here on the fed bytes include the closing boundary, which is no data, and the lag
        // could not be measured. The piece that gets here must also hold that whole boundary for
        // finish() to say done: 301 pieces reach byte 300097, the data ends at 300100, and the
        // last piece runs to the body's end at 300134.
        if (end >= head.size() + data.size()) {
            break;
        }
        if (end > head.size()) {
            // Data bytes fed minus data bytes delivered. The full delimiter is "\r\n--" plus the
            // boundary, 4 + 28 = 32 bytes, so at most 31 can be waiting undecided.
            ASSERT_LT(end - head.size() - (log.text.size() - begun.size()), boundary.size() + 4);
        }
    }
    EXPECT_EQ(parser.finish(), done);
    EXPECT_EQ(log.text, "f(big) text/plain [" + data + "]\n");
}

// The search for the boundary relies on its holding no CR.
TEST(MultipartParser, RefusesABoundaryMimeDoesNotAllow) {
    EXPECT_THROW(MultipartParser("a\r\nb"), std::invalid_argument);
    // The empty value that form_data_boundary returns with an error is refused here too, so a
    // caller who ignores that error gets an exception instead of a parser.
    EXPECT_THROW(MultipartParser(""), std::invalid_argument);
}

TEST(MultipartParser, TakesNothingAfterAnErrorAndEverythingAfterTheEnd) {
    MultipartParser failed("b");
    vantor_test::MultipartLog log;
    // The byte that proves the error counts as consumed, here the "?" as the fourth. Afterwards
    // the parser takes nothing and keeps repeating the same status, from feed and from finish
    // alike.
    EXPECT_EQ(failed.feed("--b?", log).consumed, 4u);
    const auto again = failed.feed(field("a", "1"), log);
    EXPECT_EQ(again.consumed, 0u);
    EXPECT_EQ(again.status, MultipartStatus::malformed);
    EXPECT_EQ(failed.finish(), MultipartStatus::malformed);

    MultipartParser finished("b");
    const std::string body = field("a", "1") + "--b--";
    EXPECT_EQ(finished.feed(body, log).consumed, body.size());
    const std::string more = field("c", "2") + "--b--";
    // Once done, input is epilogue: it is reported as consumed, so a caller can go on feeding to
    // the end of the body, but the well-formed part in it does not reach the log. The log is
    // shared with the failed parser, which added nothing to it.
    EXPECT_EQ(finished.feed(more, log).consumed, more.size());
    EXPECT_EQ(log.text, "a text/plain [1]\n");
}

}  // namespace
