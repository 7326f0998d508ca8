// Fuzzes the reader of the reply heads handlers write, against a reference reading of its rules
// written out a second way, and the reply stream built on it, whole against cut in pieces. The
// first input byte says whether the reply answers a HEAD request (its lowest bit) and the size
// of the pieces (the others); the rest is what the handler wrote. Lines end at a line feed, with a
// carriage return before it; the head ends at the first empty line after the status line. The
// status line is "HTTP/" digit "." digit, a blank, three digits from 100 to 599 but not 101, and
// optionally a blank and a reason without control bytes but the tab. Each field line is a token, a
// colon, and a value without control bytes but the tab, blanks around it dropped. Framing comes
// from "Transfer-Encoding" (a final, single chunked, nothing else) over "Content-Length" (digits,
// equal when repeated); no body after 1xx, 204, 304 or for HEAD. The fields kept are those not
// specific to one connection, their names as written. The reader must also never accept a
// head that a longer input would read otherwise: a partial head stays partial or becomes
// complete with the same result once its bytes are all there.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantor/detail/h2_reply_stream.hpp>
#include <vantor/detail/reply_head_reader.hpp>

#include "recording_reply_sink.hpp"
#include "reference_content_length.hpp"

namespace {

using Vantor::detail::ReplyFraming;
using Vantor::detail::ReplyHead;
using Vantor::detail::ReplyHeadOutcome;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "reply_head: %s\n", what);
    std::abort();
}

void require(bool holds, const char* what) {
    if (!holds) {
        fail(what);
    }
}

std::string lower(std::string_view text) {
    std::string result;
    for (const char c : text) {
        result.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    return result;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool token(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool text_ok(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

std::string_view strip(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> list(std::string_view value) {
    std::vector<std::string> elements;
    std::size_t start = 0;
    for (;;) {
        const auto comma = value.find(',', start);
        const auto element = strip(value.substr(start, comma - start));
        if (!element.empty()) {
            elements.push_back(lower(element));
        }
        if (comma == std::string_view::npos) {
            return elements;
        }
        start = comma + 1;
    }
}

struct Expected {
    ReplyHeadOutcome outcome = ReplyHeadOutcome::invalid;
    std::size_t consumed = 0;
    ReplyHead head;
};

// The lines, up to the empty one, or nullopt when there is none after the first line.
std::optional<std::vector<std::string_view>> head_lines(std::string_view input,
                                                        std::size_t& consumed) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    for (;;) {
        const auto feed = input.find('\n', at);
        if (feed == std::string_view::npos) {
            return std::nullopt;
        }
        auto line = input.substr(at, feed - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        at = feed + 1;
        if (line.empty() && !lines.empty()) {
            consumed = at;
            return lines;
        }
        lines.push_back(line);
    }
}

int status_of(std::string_view line) {
    if (line.find('\r') != std::string_view::npos || line.size() < 12 ||
        line.substr(0, 5) != "HTTP/" || !is_digit(line[5]) || line[6] != '.' ||
        !is_digit(line[7]) || line[8] != ' ') {
        return 0;
    }
    for (int i = 9; i < 12; ++i) {
        if (!is_digit(line[i])) {
            return 0;
        }
    }
    if (line.size() > 12 && (line[12] != ' ' || !text_ok(line.substr(13)))) {
        return 0;
    }
    const int status = std::stoi(std::string(line.substr(9, 3)));
    return status < 100 || status > 599 || status == 101 ? 0 : status;
}

Expected expected_head(std::string_view input, bool to_head) {
    Expected expected;
    const auto lines = head_lines(input, expected.consumed);
    if (!lines) {
        // Judged at its first line once that has ended.
        const auto feed = input.find('\n');
        if (feed != std::string_view::npos) {
            auto first = input.substr(0, feed);
            if (!first.empty() && first.back() == '\r') {
                first.remove_suffix(1);
            }
            if (status_of(first) == 0) {
                return expected;
            }
        }
        expected.outcome = ReplyHeadOutcome::partial;
        return expected;
    }
    ReplyHead& head = expected.head;
    head.status = status_of((*lines)[0]);
    if (head.status == 0) {
        return expected;
    }
    struct Field {
        std::string_view written;
        std::string name;  // in lower case
        std::string_view value;
    };
    std::vector<Field> fields;
    std::vector<std::string> named;  // by Connection
    std::optional<std::uint64_t> length;
    bool length_valid = true;
    std::vector<std::string> codings;
    bool coded = false;
    for (std::size_t i = 1; i < lines->size(); ++i) {
        const auto line = (*lines)[i];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !token(line.substr(0, colon)) ||
            line.find('\r') != std::string_view::npos) {
            return expected;
        }
        const auto value = strip(line.substr(colon + 1));
        if (!text_ok(value)) {
            return expected;
        }
        const std::string name = lower(line.substr(0, colon));
        if (name == "connection") {
            for (const auto& element : list(value)) {
                named.push_back(element);
            }
        } else if (name == "content-length") {
            const auto parsed = vantor_fuzz::reference_content_length(value);
            length_valid = length_valid && parsed && (!length || *length == *parsed);
            length = parsed;
        } else if (name == "transfer-encoding") {
            coded = true;
            for (const auto& element : list(value)) {
                codings.push_back(element);
            }
        }
        fields.push_back({line.substr(0, colon), name, value});
    }
    if (!length_valid) {
        return expected;
    }
    // Only a single "chunked", last and without parameters, frames a reply over HTTP/2.
    if (coded) {
        bool chunked_seen = false;
        bool chunked_last = false;
        for (const auto& coding : codings) {
            const auto semicolon = coding.find(';');
            const bool is_chunked =
                strip(std::string_view(coding).substr(0, semicolon)) == "chunked";
            if ((is_chunked && (chunked_seen || semicolon != std::string::npos)) || chunked_last) {
                return expected;
            }
            chunked_seen = chunked_seen || is_chunked;
            chunked_last = is_chunked;
        }
        if (!chunked_last) {
            return expected;
        }
    }
    const bool chunked = coded;
    if (to_head || head.status < 200 || head.status == 204 || head.status == 304) {
        head.framing = ReplyFraming::none;
    } else if (chunked) {
        head.framing = ReplyFraming::chunked;
    } else if (length) {
        head.framing = ReplyFraming::length;
        head.content_length = *length;
    } else {
        head.framing = ReplyFraming::until_end;
    }
    for (const auto& field : fields) {
        bool dropped = field.name == "connection" || field.name == "keep-alive" ||
                       field.name == "transfer-encoding" || field.name == "upgrade" ||
                       field.name == "proxy-connection" ||
                       (field.name == "te" && lower(field.value) != "trailers") ||
                       (field.name == "content-length" && chunked);
        for (const auto& name : named) {
            dropped = dropped || name == field.name;
        }
        if (!dropped) {
            head.fields.push_back({field.written, field.value});
        }
    }
    expected.outcome = ReplyHeadOutcome::complete;
    return expected;
}

bool same(const ReplyHead& a, const ReplyHead& b) {
    if (a.status != b.status || a.framing != b.framing || a.content_length != b.content_length ||
        a.fields.size() != b.fields.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
        if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value) {
            return false;
        }
    }
    return true;
}

using Sink = vantor_test::RecordingReplySink;

struct Streamed {
    bool accepted = true;
    Sink sink;
};

Streamed stream_reply(std::string_view input, bool to_head, std::size_t piece) {
    Vantor::detail::H2ReplyStream stream(to_head, 4096);
    Streamed streamed;
    for (std::size_t at = 0; at < input.size() && streamed.accepted; at += piece) {
        streamed.accepted = stream.feed(input.substr(at, piece), streamed.sink);
    }
    streamed.accepted = streamed.accepted && stream.finish(streamed.sink);
    return streamed;
}

// The reply stream reads the same reply however the handler's writes cut it, and starts it
// with the head the reader gives.
void check_stream(std::string_view input, bool to_head, std::size_t piece,
                  const Vantor::detail::ReplyHeadRead& read, const ReplyHead& head) {
    const Streamed whole = stream_reply(input, to_head, input.size() + 1);
    const Streamed pieces = stream_reply(input, to_head, piece);
    require(whole.accepted == pieces.accepted, "pieces accepted otherwise than the whole");
    require(whole.sink.events == pieces.sink.events, "pieces gave other events");
    require(whole.sink.body == pieces.sink.body, "pieces gave other data");
    if (read.outcome == ReplyHeadOutcome::complete && read.consumed <= 4096) {
        const std::string first =
            (head.status < 200 ? "1xx:" : "head:") + std::to_string(head.status);
        require(whole.sink.events.rfind(first, 0) == 0, "the stream began with another head");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool to_head = (data[0] & 1) != 0;
    const std::size_t piece = (data[0] >> 1) % 32 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    ReplyHead head;
    const auto read = Vantor::detail::read_reply_head(input, to_head, head);
    const Expected expected = expected_head(input, to_head);
    require(read.outcome == expected.outcome, "outcome differs from the reference");
    if (read.outcome == ReplyHeadOutcome::complete) {
        require(read.consumed == expected.consumed, "head length differs from the reference");
        require(same(head, expected.head), "head differs from the reference");
        for (const auto& field : head.fields) {
            require(token(field.name), "a name for HTTP/2");
            require(text_ok(field.value) && strip(field.value) == field.value, "a value");
        }
    }
    check_stream(input, to_head, piece, read, head);
    // Every prefix reads as partial, or as the whole does: nothing is judged too early.
    for (std::size_t cut = 0; cut < input.size() && cut < 256; ++cut) {
        ReplyHead early;
        const auto prefix = Vantor::detail::read_reply_head(input.substr(0, cut), to_head, early);
        if (prefix.outcome == ReplyHeadOutcome::partial) {
            continue;
        }
        require(prefix.outcome == read.outcome, "a prefix judged otherwise than the whole");
        if (prefix.outcome == ReplyHeadOutcome::complete) {
            require(prefix.consumed == read.consumed && same(early, head),
                    "a prefix's head differs from the whole's");
        }
    }
    return 0;
}
