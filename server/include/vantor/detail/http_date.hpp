#pragma once

// HTTP dates (RFC 9110 5.6.7): written in the preferred form, "Sun, 06 Nov 1994 08:49:37 GMT",
// read in that and the two obsolete ones a recipient must still accept (RFC 850's
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994"). Names are
// matched in English whatever the process's locale, which strftime and strptime would follow.

#include <ctime>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace Vantor::detail {

inline constexpr std::array<std::string_view, 12> month_names = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};

/// `seconds` since the epoch as an IMF-fixdate.
inline std::string format_http_date(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[64];  // room for any year the types can hold
    std::snprintf(text, sizeof text, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT",
                  day_names[static_cast<std::size_t>(parts.tm_wday)].data(), parts.tm_mday,
                  month_names[static_cast<std::size_t>(parts.tm_mon)].data(), parts.tm_year + 1900,
                  parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

namespace http_date_parsing {

// The date's words and numbers in order, separators dropped: each form is then one sequence.
struct Tokens {
    std::array<std::string_view, 8> items;
    std::size_t count = 0;
};

inline std::optional<Tokens> tokens_of(std::string_view text) {
    Tokens tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == ',' || c == '-' || c == ':') {
            ++at;
            continue;
        }
        const auto start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != ',' && text[at] != '-' &&
               text[at] != ':') {
            ++at;
        }
        if (tokens.count == tokens.items.size()) {
            return std::nullopt;
        }
        tokens.items[tokens.count++] = text.substr(start, at - start);
    }
    return tokens;
}

inline std::optional<int> number(std::string_view text, std::size_t fewest, std::size_t most) {
    if (text.size() < fewest || text.size() > most) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

inline std::optional<int> month(std::string_view text) {
    for (std::size_t index = 0; index < month_names.size(); ++index) {
        if (text == month_names[index]) {
            return static_cast<int>(index);
        }
    }
    return std::nullopt;
}

// The moment named by day, month, year and time tokens, checked for range.
inline std::optional<std::int64_t> moment(std::string_view day, std::string_view month_text,
                                          std::optional<int> year, const std::string_view* clock) {
    const auto mday = number(day, 1, 2);
    const auto mon = month(month_text);
    const auto hour = number(clock[0], 2, 2);
    const auto minute = number(clock[1], 2, 2);
    const auto second = number(clock[2], 2, 2);
    if (!mday || !mon || !year || !hour || !minute || !second || *mday < 1 || *mday > 31 ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_mday = *mday;
    parts.tm_mon = *mon;
    parts.tm_year = *year - 1900;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    return static_cast<std::int64_t>(::timegm(&parts));
}

}  // namespace http_date_parsing

/// Seconds since the epoch of an HTTP date in any of its three forms; nothing for other text.
inline std::optional<std::int64_t> parse_http_date(std::string_view text) {
    using namespace http_date_parsing;
    const auto tokens = tokens_of(text);
    if (!tokens) {
        return std::nullopt;
    }
    const auto* item = tokens->items.data();
    if (tokens->count == 8 && item[7] == "GMT") {
        // IMF-fixdate (four-digit year) or RFC 850 (two digits, taken as 1970 to 2069: no
        // file this server names is older, and no such client is younger).
        auto year = number(item[3], 2, 4);
        if (year && item[3].size() == 2) {
            *year += *year < 70 ? 2000 : 1900;
        } else if (year && item[3].size() != 4) {
            year.reset();
        }
        return moment(item[1], item[2], year, item + 4);
    }
    if (tokens->count == 7) {
        return moment(item[2], item[1], number(item[6], 4, 4), item + 3);
    }
    return std::nullopt;
}

}  // namespace Vantor::detail
