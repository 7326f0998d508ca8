// Fuzzes the static-directory helper's readings of request fields: the input's lines are taken
// as a Range, a request path, dates, precondition lists and an Accept-Encoding, and each reading
// must keep the promise its caller relies on.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <vantor/detail/accept_encoding.hpp>
#include <vantor/detail/byte_range.hpp>
#include <vantor/detail/conditional_request.hpp>
#include <vantor/detail/http_date.hpp>
#include <vantor/detail/mime_types.hpp>
#include <vantor/detail/static_path.hpp>

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "static request: %s\n", what);
        std::abort();
    }
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (lines.size() < 6) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    lines.resize(6);
    return lines;
}

// A range to send lies within the representation and is not empty.
void check_range(std::string_view field) {
    for (const std::uint64_t size : {0ULL, 1ULL, 100ULL, 1ULL << 40, ~0ULL}) {
        const auto range = Vantor::detail::parse_byte_range(field, size);
        if (range.kind == Vantor::detail::ByteRangeRequest::Kind::partial) {
            require(range.length > 0 && range.offset < size && range.length <= size - range.offset,
                    "a range outside the representation");
        }
    }
}

// A name below the served directory has no way up and no empty, "." or "/"-led segment.
void check_path(std::string_view tail) {
    const auto path = Vantor::detail::resolve_static_path(tail);
    if (!path) {
        return;
    }
    const std::string& name = path->relative;
    require(name.find('\0') == std::string::npos, "a NUL in a name");
    if (name == ".") {
        return;
    }
    std::string_view rest = name;
    while (true) {
        const auto end = rest.find('/');
        const auto segment = rest.substr(0, end);
        require(!segment.empty() && segment != "." && segment != "..", "a segment that moves");
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
}

// A date read back from its preferred form is the same moment.
void check_date(std::string_view text) {
    const auto moment = Vantor::detail::parse_http_date(text);
    if (moment && *moment >= 0 && *moment < 253402300800) {  // before the year 10000
        require(
            Vantor::detail::parse_http_date(Vantor::detail::format_http_date(*moment)) == moment,
            "a date that does not read back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto lines = lines_of(text);
    check_range(lines[0]);
    check_path(lines[1]);
    check_date(lines[2]);
    const Vantor::detail::Validators current{"\"abc\"", 784111777};
    Vantor::detail::evaluate_preconditions({lines[3], lines[4], lines[2], lines[2]}, current);
    Vantor::detail::if_range_allows(lines[3], current);
    Vantor::detail::parse_accept_encoding(lines[5]);
    for (const auto& [extension, type] : Vantor::detail::parse_mime_types(text)) {
        require(!extension.empty() && !type.empty() &&
                    extension.find_first_of(" \t\r\n") == std::string::npos,
                "a media type entry with blanks");
    }
    return 0;
}
