#pragma once

// Helpers that write a reply's bytes onto any std::ostream, a response included. They only
// format: what they write is exactly what goes out, and nothing else is added for the handler.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <ios>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <vantor/detail/token.hpp>

namespace Vantor {

/// A header field for write_reply and write_head: name, then value.
using Field = std::pair<std::string_view, std::string_view>;

namespace detail {

struct ReasonPhrase {
    unsigned status;
    std::string_view text;
};

// The registered codes, in ascending order.
inline constexpr ReasonPhrase reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {511, "Network Authentication Required"},
};

constexpr bool ascending(const ReasonPhrase* first, const ReasonPhrase* last) {
    for (; first + 1 < last; ++first) {
        if (first[0].status >= first[1].status) {
            return false;
        }
    }
    return true;
}
// reason_phrase searches the table by halves.
static_assert(ascending(std::begin(reason_phrases), std::end(reason_phrases)));

}  // namespace detail

/// The registered reason phrase of a status code, or empty for a code without one.
inline std::string_view reason_phrase(unsigned status) {
    const auto* found = std::lower_bound(
        std::begin(detail::reason_phrases), std::end(detail::reason_phrases), status,
        [](const detail::ReasonPhrase& entry, unsigned code) { return entry.status < code; });
    if (found == std::end(detail::reason_phrases) || found->status != status) {
        return {};
    }
    return found->text;
}

namespace detail {

inline void check_status(unsigned status) {
    if (status < 100 || status > 999) {
        throw std::invalid_argument("status code must have three digits");
    }
}

// Refused before anything is written, so that request data passed on as a field can never
// start a header line or a body of its own.
inline void check_field(std::string_view name, std::string_view value) {
    if (name.empty()) {
        throw std::invalid_argument("empty header field name");
    }
    for (char c : name) {
        if (!is_token_char(c)) {
            throw std::invalid_argument("header field name is not a token");
        }
    }
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        throw std::invalid_argument("header field value contains CR or LF");
    }
}

/// A head gathered in one piece, so that it reaches the stream in one write: each write to a
/// stream checks the stream (and flushes its tie) first, which costs more than copying the
/// bytes here. Takes the writes of a stream; a head longer than it holds is marked, not cut.
class HeadText {
  public:
    void write(const char* bytes, std::streamsize count) {
        const auto size = static_cast<std::size_t>(count);
        if (size > sizeof text_ - size_) {
            overflowed_ = true;
            return;
        }
        std::memcpy(text_ + size_, bytes, size);
        size_ += size;
    }
    bool overflowed() const { return overflowed_; }
    std::string_view text() const { return {text_, size_}; }

  private:
    char text_[512];
    std::size_t size_ = 0;
    bool overflowed_ = false;
};

template <class Out>
void write_text(Out& out, std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

template <class Out>
void write_number(Out& out, std::size_t number, int base) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number, base).ptr;
    out.write(digits, end - digits);
}

template <class Out>
void write_fields(Out& out, std::initializer_list<Field> fields) {
    for (const auto& [name, value] : fields) {
        write_text(out, name);
        write_text(out, ": ");
        write_text(out, value);
        write_text(out, "\r\n");
    }
}

template <class Out>
void put_status_line(Out& out, unsigned status) {
    write_text(out, "HTTP/1.1 ");
    write_number(out, status, 10);
    write_text(out, " ");
    write_text(out, reason_phrase(status));
    write_text(out, "\r\n");
}

}  // namespace detail

/// Writes `HTTP/1.1 <status> <reason>\r\n`; the reason is empty for an unregistered code.
/// Throws std::invalid_argument, writing nothing, if the status has not three digits.
inline void write_status_line(std::ostream& out, unsigned status) {
    detail::check_status(status);
    detail::put_status_line(out, status);
}

/// Writes `name: value\r\n`. Throws std::invalid_argument, writing nothing, if the name is
/// empty or not a token, or the value contains CR or LF.
inline void write_field(std::ostream& out, std::string_view name, std::string_view value) {
    detail::check_field(name, value);
    detail::write_fields(out, {Field{name, value}});
}

namespace detail {

template <class Out, class Ending>
void put_head(Out& out, unsigned status, std::initializer_list<Field> fields,
              const Ending& ending) {
    put_status_line(out, status);
    write_fields(out, fields);
    ending(out);
}

// Everything is checked before the first byte is written; `ending` writes what follows the
// fields, onto the stream or the gathered head it is given.
template <class Ending>
void write_checked_head(std::ostream& out, unsigned status, std::initializer_list<Field> fields,
                        const Ending& ending) {
    check_status(status);
    for (const auto& [name, value] : fields) {
        check_field(name, value);
    }
    HeadText head;
    put_head(head, status, fields, ending);
    if (!head.overflowed()) {
        write_text(out, head.text());
        return;
    }
    put_head(out, status, fields, ending);
}

}  // namespace detail

/// Writes a whole reply: status line, the fields in order, `Content-Length` of the body, a
/// blank line and the body. Every argument is checked first, so a refused one leaves the
/// stream untouched. The fields must not carry a length of their own.
inline void write_reply(std::ostream& out, unsigned status, std::string_view body,
                        std::initializer_list<Field> fields = {}) {
    detail::write_checked_head(out, status, fields, [&body](auto& head) {
        detail::write_text(head, "Content-Length: ");
        detail::write_number(head, body.size(), 10);
        detail::write_text(head, "\r\n\r\n");
    });
    detail::write_text(out, body);
}

/// Writes status line, fields and the blank line, for a reply whose body and framing the
/// handler writes itself (chunked, or streamed until the connection closes). Checked first,
/// like write_reply.
inline void write_head(std::ostream& out, unsigned status,
                       std::initializer_list<Field> fields = {}) {
    detail::write_checked_head(out, status, fields,
                               [](auto& head) { detail::write_text(head, "\r\n"); });
}

/// Writes one chunk of a chunked body: `<hex size>\r\n<data>\r\n`. Empty data writes nothing,
/// since an empty chunk would end the body.
inline void write_chunk(std::ostream& out, std::string_view data) {
    if (data.empty()) {
        return;
    }
    detail::write_number(out, data.size(), 16);
    detail::write_text(out, "\r\n");
    detail::write_text(out, data);
    detail::write_text(out, "\r\n");
}

/// Ends a chunked body: `0\r\n\r\n`.
inline void write_last_chunk(std::ostream& out) {
    detail::write_text(out, "0\r\n\r\n");
}

}  // namespace Vantor
