// Fuzzes the multipart/form-data parser against a reading of the same body all at once. The
// input is the body, then (FuzzedDataProvider takes these from its end, one byte each) how it is
// cut into pieces (0: whole; else the most a piece may hold, less one, lengths drawn from it),
// the part limit, the part-head byte limit in units of 2, the head field limit modulo 8, the
// boundary's length less one modulo 6, and its bytes (each an index into "ab-"). Fed piece by
// piece, the parser must tell the same parts with the same bytes and come to the same verdict.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include <vantor/multipart.hpp>

#include "multipart_log.hpp"

namespace {

using Vantor::MultipartLimits;
using Vantor::MultipartParser;
using Vantor::MultipartStatus;

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "multipart: %s\n", what);
        std::abort();
    }
}

// The body's grammar written out plainly, with searches over the whole text: the body counts
// as preceded by a CRLF, each delimiter is CRLF "--" boundary, the closing one has "--" after
// it, any other is followed by blanks and CRLF and a part head, then the part's data up to the
// next delimiter. A part's head is read with the parser's own field rules, since only the
// framing is in question here. What the log holds when it stops is what a streaming reader
// can know: the data but for a tail that might begin a delimiter.
class Reference {
  public:
    Reference(std::string_view body, std::string_view boundary, const MultipartLimits& limits)
        : text_("\r\n"), delimiter_("\r\n--"), limits_(limits) {
        text_.append(body.data(), body.size());
        delimiter_.append(boundary.data(), boundary.size());
    }

    MultipartStatus read(vantor_test::MultipartLog& log) {
        std::size_t at = text_.find(delimiter_);
        for (std::size_t parts = 0;; ++parts) {
            if (at == std::string::npos) {
                return MultipartStatus::truncated;
            }
            at += delimiter_.size();
            const auto after = after_delimiter(at, parts);
            if (after != MultipartStatus::need_more) {
                return after;
            }
            const auto head = part_head(at, log);
            if (head != MultipartStatus::need_more) {
                return head;
            }
            const std::size_t end = text_.find(delimiter_, at);
            const std::string_view known = data_known(at, end);
            if (!known.empty()) {
                log.part_data(known);
            }
            if (end != std::string::npos) {
                log.part_end();
            }
            at = end;
        }
    }

  private:
    bool byte(std::size_t at, char c) const { return at < text_.size() && text_[at] == c; }

    // What follows a delimiter up to the part head, `at` left at the head's first byte.
    MultipartStatus after_delimiter(std::size_t& at, std::size_t parts) const {
        if (byte(at, '-')) {
            if (at + 1 == text_.size()) {
                return MultipartStatus::truncated;
            }
            return byte(at + 1, '-') ? MultipartStatus::done : MultipartStatus::malformed;
        }
        while (byte(at, ' ') || byte(at, '\t')) {
            ++at;
        }
        if (at == text_.size() || (byte(at, '\r') && at + 1 == text_.size())) {
            return MultipartStatus::truncated;
        }
        if (!byte(at, '\r') || !byte(at + 1, '\n')) {
            return MultipartStatus::malformed;
        }
        at += 2;
        return parts == limits_.max_parts ? MultipartStatus::too_many_parts
                                          : MultipartStatus::need_more;
    }

    // The head's lines, each ending in CRLF, up to the empty one; `at` left at the data.
    MultipartStatus part_head(std::size_t& at, vantor_test::MultipartLog& log) const {
        const std::size_t over = at + limits_.max_head_bytes;  // the first byte past the limit
        Vantor::MultipartPart part;
        for (;;) {
            const std::size_t cr = text_.find('\r', at);
            if (cr == std::string::npos) {
                return text_.size() > over ? MultipartStatus::head_too_large
                                           : MultipartStatus::truncated;
            }
            if (cr >= over || (cr + 1 >= over && cr + 1 < text_.size())) {
                return MultipartStatus::head_too_large;
            }
            if (cr + 1 == text_.size()) {
                return MultipartStatus::truncated;
            }
            if (text_[cr + 1] != '\n') {
                return MultipartStatus::bad_head;
            }
            const std::string_view line(text_.data() + at, cr - at);
            at = cr + 2;
            if (line.empty()) {
                break;
            }
            if (part.headers.size() == limits_.max_head_fields) {
                return MultipartStatus::head_too_large;
            }
            if (!Vantor::detail::add_part_field(line, part.headers)) {
                return MultipartStatus::bad_head;
            }
        }
        switch (Vantor::detail::complete_part(part)) {
            case Vantor::detail::PartHeadOutcome::ok:
                log.part_begin(part);
                return MultipartStatus::need_more;
            case Vantor::detail::PartHeadOutcome::no_name:
                return MultipartStatus::no_name;
            default:
                return MultipartStatus::bad_head;
        }
    }

    // The data from `at` to `end`; at the text's end, less a tail that begins the delimiter.
    std::string_view data_known(std::size_t at, std::size_t end) const {
        std::string_view data(text_.data() + at,
                              (end == std::string::npos ? text_.size() : end) - at);
        if (end == std::string::npos) {
            const std::size_t cr = data.rfind('\r');
            if (cr != std::string_view::npos &&
                std::string_view(delimiter_).substr(0, data.size() - cr) == data.substr(cr)) {
                data = data.substr(0, cr);
            }
        }
        return data;
    }

    std::string text_;
    std::string delimiter_;
    MultipartLimits limits_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const unsigned piece = input.ConsumeIntegral<std::uint8_t>();
    MultipartLimits limits;
    limits.max_parts = input.ConsumeIntegral<std::uint8_t>();
    limits.max_head_bytes = std::size_t{input.ConsumeIntegral<std::uint8_t>()} * 2;
    limits.max_head_fields = input.ConsumeIntegral<std::uint8_t>() % 8;
    std::string boundary(input.ConsumeIntegralInRange<std::size_t>(1, 6), '-');
    for (char& c : boundary) {
        c = "ab-"[input.ConsumeIntegral<std::uint8_t>() % 3];
    }
    const std::string body = input.ConsumeRemainingBytesAsString();

    MultipartParser parser(boundary, limits);
    vantor_test::MultipartLog log;
    auto status = MultipartStatus::need_more;
    unsigned draw = piece;
    for (std::size_t at = 0; at < body.size() && status == MultipartStatus::need_more;) {
        draw = draw * 1103515245u + 12345u;
        const std::size_t most = piece == 0 ? body.size() : (draw >> 16) % piece + 1;
        const std::size_t length = std::min(most, body.size() - at);
        const auto result = parser.feed(body.data() + at, length, log);
        require(result.consumed <= length, "took more than it was fed");
        require(result.status != MultipartStatus::need_more || result.consumed == length,
                "needs more without taking every byte");
        require(result.status != MultipartStatus::done || result.consumed == length,
                "left epilogue untaken");
        status = result.status;
        at += length;
    }
    if (status == MultipartStatus::need_more) {
        status = parser.finish();
    }
    require(log.in_order, "told of a part out of order");
    const auto again = parser.feed("\r\n--a--", 7, log);
    require(again.status == status, "changed its verdict after it");
    require(again.consumed == (status == MultipartStatus::done ? 7u : 0u),
            "took bytes after failing, or left epilogue untaken");

    vantor_test::MultipartLog expected;
    const auto verdict = Reference(body, boundary, limits).read(expected);
    require(status == verdict, "verdict differs from the reference");
    require(log.text == expected.text, "parts differ from the reference");
    return 0;
}
