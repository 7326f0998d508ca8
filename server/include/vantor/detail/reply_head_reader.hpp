#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include <vantor/detail/chunked_decoder.hpp>
#include <vantor/detail/content_length.hpp>
#include <vantor/detail/head_delimiter.hpp>
#include <vantor/detail/head_parser.hpp>
#include <vantor/detail/token.hpp>
#include <vantor/detail/transfer_coding.hpp>
#include <vantor/header_map.hpp>

namespace Vantor::detail {

/// How the body behind a reply head a handler wrote is delimited.
enum class ReplyFraming {
    none,       // no body: a 1xx, 204 or 304 reply, or the reply to a HEAD request
    length,     // "Content-Length" bytes
    chunked,    // chunked by the handler: decode it into plain data (see reply_chunk_limits)
    until_end,  // neither: the body is everything the handler writes until its reply ends
};

/// A reply header field for an HTTP/2 HEADERS frame, in the bytes it was read from: its name
/// as written (the session lower-cases it as it copies it into the frame), its value without
/// the blanks around it.
struct ReplyField {
    std::string_view name;
    std::string_view value;
};

/// Room for the fields of a usual reply head without an allocation.
using ReplyFields = boost::container::small_vector<ReplyField, 16>;

/// A reply head, read from the HTTP/1.1 bytes a handler wrote, ready to go out over HTTP/2.
/// Its fields point into those bytes.
struct ReplyHead {
    int status = 0;
    /// In the order written, without the fields that only one HTTP/1.1 connection means.
    ReplyFields fields;
    ReplyFraming framing = ReplyFraming::none;
    /// The declared length when framing is `length`.
    std::uint64_t content_length = 0;
};

enum class ReplyHeadOutcome {
    complete,  // the head is read; the body, if any, starts after `consumed` bytes
    partial,   // no blank line yet: the handler may still write the rest
    invalid,   // not an HTTP/1.1 reply head; over HTTP/2 its stream is reset
};

struct ReplyHeadRead {
    ReplyHeadOutcome outcome;
    std::size_t consumed = 0;  // the head's bytes, its blank line included, when complete
};

/// Limits for decoding a chunked reply: the handler's own bytes, so there is no bound on the
/// body, only on a chunk line and the trailer fields (which are checked and dropped).
inline constexpr ChunkedLimits reply_chunk_limits{0, 4096, 64 * 1024};

namespace reply_head {

constexpr bool blank(char c) {
    return c == ' ' || c == '\t';
}

inline std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Text of a reason phrase or field value: visible bytes, blanks and bytes above 0x7f, none of
// the control bytes that HTTP/2 forbids in a value or that a reader could take apart.
inline bool is_field_text(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

// Whether a comma-separated list of tokens, such as a "Connection" value, names `name`.
inline bool lists_token(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (equals_ignoring_case(trim(list.substr(0, comma)), name)) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// Fields that only the HTTP/1.1 connection they came on means (RFC 9113, 8.2.2).
inline bool connection_specific(std::string_view name, std::string_view value) {
    switch (name.size()) {
        case 2:
            return equals_ignoring_case(name, "te") && !equals_ignoring_case(value, "trailers");
        case 7:
            return equals_ignoring_case(name, "upgrade");
        case 10:
            return equals_ignoring_case(name, "connection") ||
                   equals_ignoring_case(name, "keep-alive");
        case 16:
            return equals_ignoring_case(name, "proxy-connection");
        case 17:
            return equals_ignoring_case(name, "transfer-encoding");
        default:
            return false;
    }
}

// Takes the next line off `rest` by the request head parser's rules: it ends at a line feed,
// with a carriage return right before it.
inline std::string_view next_line(std::string_view& rest) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// "HTTP/" DIGIT "." DIGIT SP 3DIGIT [SP reason]. The status is 100 to 599, but not 101: HTTP/2
// has no protocol switch (RFC 9113, 8.6).
inline int read_status_line(std::string_view line) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !digit(line[5]) || line[6] != '.' ||
        !digit(line[7]) || line[8] != ' ' || !digit(line[9]) || !digit(line[10]) ||
        !digit(line[11])) {
        return 0;
    }
    // The blank before a reason phrase is required, but a line that ends at the code is clear.
    if (line.size() > 12 && (line[12] != ' ' || !is_field_text(line.substr(13)))) {
        return 0;
    }
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return status >= 100 && status <= 599 && status != 101 ? status : 0;
}

// Whether a "Connection" field among `field_lines` names the field `name`.
inline bool named_by_connection(std::string_view field_lines, std::string_view name) {
    for (std::string_view line = next_line(field_lines); !line.empty();
         line = next_line(field_lines)) {
        const std::size_t colon = line.find(':');
        if (equals_ignoring_case(line.substr(0, colon), "Connection") &&
            lists_token(line.substr(colon + 1), name)) {
            return true;
        }
    }
    return false;
}

// Drops, keeping the order of the rest, the fields that only one HTTP/1.1 connection means,
// those a "Connection" field among `connection_lines` names, and with `chunked` the
// "Content-Length" that the chunked framing overrides.
inline void drop_connection_fields(ReplyFields& fields, std::string_view connection_lines,
                                   bool chunked) {
    auto kept = fields.begin();
    for (const ReplyField& field : fields) {
        const bool stale_length = chunked && field.name.size() == 14 &&
                                  equals_ignoring_case(field.name, "content-length");
        if (connection_specific(field.name, field.value) || stale_length ||
            (!connection_lines.empty() && named_by_connection(connection_lines, field.name))) {
            continue;
        }
        *kept++ = field;
    }
    fields.erase(kept, fields.end());
}

}  // namespace reply_head

/// Reads the reply head at the front of `bytes`, as a handler wrote it for HTTP/1.1, into
/// `head`: the status, the fields for HTTP/2, and how the body that follows is delimited.
/// `to_head_request`: the reply answers a HEAD request, so it has no body whatever it declares.
/// A 1xx head is complete on its own; the final head follows it in the bytes.
///
/// The lines are read by the request head parser's rules. A field line without a colon, with a
/// name that is not a token or a value with control bytes, a stray carriage return, a status
/// line that is not "HTTP/x.y NNN reason", a "Content-Length" that does not read or disagrees
/// with another, or a transfer coding other than a final chunked, makes the head invalid.
/// The fields kept point into `bytes`.
inline ReplyHeadRead read_reply_head(std::string_view bytes, bool to_head_request,
                                     ReplyHead& head) {
    using namespace reply_head;
    const std::size_t head_size = find_head_end(bytes.data(), bytes.size());
    if (head_size == 0) {
        // Neither a blank line nor the first line can be long enough yet; but a first line
        // that has ended is judged now, so that a handler's garbage is not waited on.
        const std::size_t feed = bytes.find('\n');
        if (feed != std::string_view::npos) {
            std::string_view rest = bytes;
            const std::string_view line = next_line(rest);
            if (has_stray_carriage_return(line) || read_status_line(line) == 0) {
                return {ReplyHeadOutcome::invalid};
            }
        }
        return {ReplyHeadOutcome::partial};
    }
    const ReplyHeadRead invalid{ReplyHeadOutcome::invalid};
    std::string_view rest = bytes.substr(0, head_size);
    const std::string_view status_line = next_line(rest);
    if (has_stray_carriage_return(status_line)) {
        return invalid;
    }
    head = ReplyHead{};
    head.status = read_status_line(status_line);
    if (head.status == 0) {
        return invalid;
    }

    // One pass checks every field, learns the framing and keeps the fields where they lie;
    // those that HTTP/2 does not carry are then dropped in place. Every reply goes through
    // here, so nothing is allocated for a usual head.
    const std::string_view field_lines = rest;
    DeclaredLength declared;
    HeaderMap codings;  // "Transfer-Encoding" fields, rare in a reply, for their reader
    bool has_connection = false;
    for (std::string_view line = next_line(rest); !line.empty(); line = next_line(rest)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) ||
            has_stray_carriage_return(line)) {
            return invalid;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (!is_field_text(value)) {
            return invalid;
        }
        if (name.size() == 14 && equals_ignoring_case(name, "Content-Length")) {
            // As for requests: a length that does not read, or two that disagree, is refused.
            const auto length = parse_content_length(value);
            if (!length || (declared.present && *length != declared.length)) {
                return invalid;
            }
            declared.length = *length;
            declared.present = true;
        } else if (name.size() == 17 && equals_ignoring_case(name, "Transfer-Encoding")) {
            codings.emplace(name, value);
        } else if (name.size() == 10 && equals_ignoring_case(name, "Connection")) {
            has_connection = true;
        }
        head.fields.push_back({name, value});
    }

    const TransferFraming transfer =
        codings.empty() ? TransferFraming::none : transfer_framing(codings);
    if (transfer == TransferFraming::invalid || transfer == TransferFraming::unknown) {
        return invalid;
    }
    const bool bodiless =
        to_head_request || head.status < 200 || head.status == 204 || head.status == 304;
    if (bodiless) {
        head.framing = ReplyFraming::none;
    } else if (transfer == TransferFraming::chunked) {
        head.framing = ReplyFraming::chunked;  // and a "Content-Length" beside it means nothing
    } else if (declared.present) {
        head.framing = ReplyFraming::length;
        head.content_length = declared.length;
    } else {
        head.framing = ReplyFraming::until_end;
    }
    drop_connection_fields(head.fields, has_connection ? field_lines : std::string_view(),
                           transfer == TransferFraming::chunked);
    return {ReplyHeadOutcome::complete, head_size};
}

}  // namespace Vantor::detail
