#pragma once

// Helpers that write a reply's bytes onto any std::ostream, a response included. They only
// format: what they write is exactly what goes out, and nothing else is added for the handler.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ios>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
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

template <class Out, class Fields>
void write_fields(Out& out, const Fields& fields) {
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
    detail::write_fields(out, std::initializer_list<Field>{Field{name, value}});
}

namespace detail {

template <class Out, class Fields, class Ending>
void put_head(Out& out, unsigned status, const Fields& fields, const Ending& ending) {
    put_status_line(out, status);
    write_fields(out, fields);
    ending(out);
}

// Everything is checked before the first byte is written; `ending` writes what follows the
// fields, onto the stream or the gathered head it is given.
template <class Fields, class Ending>
void write_checked_head(std::ostream& out, unsigned status, const Fields& fields,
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

/// Whether `Fields` is a range of name/value pairs, each readable as two string views.
template <class Fields, class = void>
struct is_field_range : std::false_type {};
template <class Fields>
struct is_field_range<
    Fields, std::enable_if_t<
                std::is_convertible_v<decltype(std::begin(std::declval<const Fields&>())->first),
                                      std::string_view> &&
                std::is_convertible_v<decltype(std::begin(std::declval<const Fields&>())->second),
                                      std::string_view>>> : std::true_type {};

template <class Fields>
using if_field_range = std::enable_if_t<is_field_range<Fields>::value, int>;

template <class Fields>
void write_length_framed(std::ostream& out, unsigned status, std::string_view body,
                         const Fields& fields) {
    write_checked_head(out, status, fields, [&body](auto& head) {
        write_text(head, "Content-Length: ");
        write_number(head, body.size(), 10);
        write_text(head, "\r\n\r\n");
    });
    write_text(out, body);
}

template <class Fields>
void write_unframed_head(std::ostream& out, unsigned status, const Fields& fields) {
    write_checked_head(out, status, fields, [](auto& head) { write_text(head, "\r\n"); });
}

}  // namespace detail

/// Writes a whole reply: status line, the fields in order, `Content-Length` of the body, a
/// blank line and the body. Every argument is checked first, so a refused one leaves the
/// stream untouched. The fields must not carry a length of their own.
inline void write_reply(std::ostream& out, unsigned status, std::string_view body,
                        std::initializer_list<Field> fields = {}) {
    detail::write_length_framed(out, status, body, fields);
}

/// As above, with fields from any range of name/value pairs (a `std::vector<Vantor::Field>`
/// built at run time, a map of strings), written in the range's order.
template <class Fields, detail::if_field_range<Fields> = 0>
void write_reply(std::ostream& out, unsigned status, std::string_view body, const Fields& fields) {
    detail::write_length_framed(out, status, body, fields);
}

/// Writes status line, fields and the blank line, for a reply whose body and framing the
/// handler writes itself (chunked, or streamed until the connection closes). Checked first,
/// like write_reply.
inline void write_head(std::ostream& out, unsigned status,
                       std::initializer_list<Field> fields = {}) {
    detail::write_unframed_head(out, status, fields);
}

/// As above, with fields from any range of name/value pairs, as for write_reply.
template <class Fields, detail::if_field_range<Fields> = 0>
void write_head(std::ostream& out, unsigned status, const Fields& fields) {
    detail::write_unframed_head(out, status, fields);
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

/// A date as HTTP writes it (IMF-fixdate, RFC 9110 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT".
using HttpDate = std::array<char, 29>;

namespace detail {

inline void put_two_digits(char* to, unsigned value) {
    to[0] = static_cast<char>('0' + value / 10 % 10);
    to[1] = static_cast<char>('0' + value % 10);
}

/// The proleptic Gregorian year, month (1-12) and day of a count of days since 1970-01-01
/// (H. Hinnant's civil_from_days), so that no time zone or locale of the C library is read.
struct CivilDate {
    long long year;
    unsigned month;
    unsigned day;
};
inline CivilDate civil_from_days(long long days) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    return {static_cast<long long>(year_of_era) + era * 400 + (month <= 2), month, day};
}

}  // namespace detail

/// `seconds` since the Unix epoch as an HTTP date. Years outside 0-9999 have no such form: they
/// are written as the nearest that has one.
inline HttpDate format_http_date(std::int64_t seconds) {
    constexpr std::int64_t first = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t last = 253402300799;   // 9999-12-31T23:59:59Z
    seconds = std::clamp(seconds, first, last);
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const auto second_of_day = static_cast<unsigned>(seconds - days * 86400);
    const auto date = detail::civil_from_days(days);
    static constexpr char weekdays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    HttpDate text{};
    char* out = text.data();
    std::memcpy(out, weekdays + 3 * (((days % 7) + 7) % 7), 3);
    std::memcpy(out + 3, ", ", 2);
    detail::put_two_digits(out + 5, date.day);
    out[7] = ' ';
    std::memcpy(out + 8, months + 3 * (date.month - 1), 3);
    out[11] = ' ';
    detail::put_two_digits(out + 12, static_cast<unsigned>(date.year / 100));
    detail::put_two_digits(out + 14, static_cast<unsigned>(date.year % 100));
    out[16] = ' ';
    detail::put_two_digits(out + 17, second_of_day / 3600);
    out[19] = ':';
    detail::put_two_digits(out + 20, second_of_day / 60 % 60);
    out[22] = ':';
    detail::put_two_digits(out + 23, second_of_day % 60);
    std::memcpy(out + 25, " GMT", 4);
    return text;
}

/// The current time as an HTTP date, formatted at most once a second on each thread (every
/// thread keeps its own, so no lock is taken). The view stays valid on the calling thread
/// until its next call.
inline std::string_view http_date_now() {
    struct Cached {
        std::int64_t second = INT64_MIN;
        HttpDate text{};
    };
    thread_local Cached cached;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (now != cached.second) {
        cached.text = format_http_date(now);
        cached.second = now;
    }
    return {cached.text.data(), cached.text.size()};
}

/// A `Date` field of the current time, for write_reply and write_head:
/// `write_reply(out, 200, body, {Vantor::date_field(), Vantor::server_field("shop/1.2")})`.
/// Valid as `http_date_now`'s view is.
inline Field date_field() {
    return {"Date", http_date_now()};
}

/// A `Server` field naming `product` (RFC 9110 10.2.4), such as "shop/1.2".
inline constexpr Field server_field(std::string_view product) {
    return {"Server", product};
}

}  // namespace Vantor
