// Fuzzes the request-head parser on arbitrary bytes, against a reference reading of the line
// rules written out a second way. Lines end at a line feed, a carriage return right before it
// going with it; any other carriage return, a field line without a colon, with a name that is
// not a token or that starts with a blank, makes the head malformed; the request line must read
// METHOD SP PATH SP "HTTP/" VERSION, or it is rejected. An accepted head stores the line's parts
// and the fields as the bytes hold them and leaves everything after the blank line for the body,
// and the "Content-Length" fields it stored read as the reference reading does. The head
// delimiter ends the head at that same blank line, however the bytes are split between reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <vantor/detail/content_length.hpp>
#include <vantor/detail/head_delimiter.hpp>
#include <vantor/detail/head_parser.hpp>
#include <vantor/server.hpp>

#include "reference_content_length.hpp"

namespace {

constexpr auto npos = std::string_view::npos;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "parse_head: %s\n", what);
    std::abort();
}

void require(bool holds, const char* what) {
    if (!holds) {
        fail(what);
    }
}

bool same_name(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Lines as the rules read them: each ends at a line feed, which is dropped with a carriage
// return right before it; the last one may end with the bytes instead, and keeps all of them.
class Lines {
  public:
    explicit Lines(std::string_view text) : rest_(text) {}

    std::string_view next() {
        const auto feed = rest_.find('\n');
        if (feed == npos) {
            const auto line = rest_;
            rest_ = {};
            return line;
        }
        auto line = rest_.substr(0, feed);
        rest_.remove_prefix(feed + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return line;
    }

    std::size_t left() const { return rest_.size(); }

  private:
    std::string_view rest_;
};

struct Field {
    std::string_view name;
    std::string_view value;
};

using Vantor::detail::HeadOutcome;

// What parsing `input` must give.
struct ExpectedHead {
    std::string_view request_line;
    HeadOutcome outcome = HeadOutcome::malformed;
    std::vector<Field> fields;  // in arrival order
    std::size_t consumed = 0;   // bytes of the head that parsing takes off the buffer
};

bool token(std::string_view name) {
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    const auto letter_or_digit = [](char c) {
        return ('0' <= c && c <= '9') || ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z');
    };
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return letter_or_digit(c) || marks.find(c) != npos;
    });
}

ExpectedHead expected_head(std::string_view input) {
    Lines lines(input);
    ExpectedHead head;
    head.request_line = lines.next();
    const auto& line = head.request_line;
    if (line.find('\r') != npos) {
        return head;
    }
    const auto first_space = line.find(' ');
    const auto second_space = first_space == npos ? npos : line.find(' ', first_space + 1);
    if (second_space == npos || line.substr(second_space + 1, 5) != "HTTP/") {
        head.outcome = HeadOutcome::request_line_rejected;
        return head;
    }
    for (auto line = lines.next(); !line.empty(); line = lines.next()) {
        const auto colon = line.find(':');
        if (colon == npos || !token(line.substr(0, colon)) || line.find('\r') != npos) {
            return head;
        }
        auto value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        head.fields.push_back({line.substr(0, colon), value});
    }
    head.outcome = HeadOutcome::accepted;
    head.consumed = input.size() - lines.left();
    return head;
}

// Where the head ends by the same line rules: after the first empty line that follows the
// request line and ends in a line feed; 0 when there is none yet.
std::size_t expected_head_end(std::string_view input) {
    std::size_t line_start = 0;
    for (bool first = true;; first = false) {
        const auto feed = input.find('\n', line_start);
        if (feed == npos) {
            return 0;
        }
        const auto line = input.substr(line_start, feed - line_start);
        if (!first && (line.empty() || line == "\r")) {
            return feed + 1;
        }
        line_start = feed + 1;
    }
}

void check_request_line(const Vantor::Server::Request& request, std::string_view line) {
    require(request.method.find(' ') == npos, "space in method");
    require(request.path.find(' ') == npos, "space in path");
    // The parts with their separators give the whole line back: no byte of it is lost.
    const std::string rebuilt = request.method + ' ' + request.path + " HTTP/" + request.version;
    require(line == rebuilt, "request line parts differ from the line");
}

// The delimiter finds the end that the rules give, also when it searches on from where an
// earlier search of the first `split` bytes found nothing, as reading does when a head comes
// in pieces; and the head it finds parses exactly as the whole input does.
void check_head_end(std::string_view input, const ExpectedHead& expected) {
    using Vantor::detail::find_head_end;
    using Vantor::detail::head_end_overlap;
    const auto end = find_head_end(input.data(), input.size());
    require(end == expected_head_end(input), "head end differs from the line rules");
    const std::size_t splits = std::min<std::size_t>(input.size(), 512);
    for (std::size_t split = 1; split < splits; ++split) {
        if (find_head_end(input.data(), split) != 0) {
            break;
        }
        const std::size_t from = split > head_end_overlap ? split - head_end_overlap : 0;
        const auto resumed = find_head_end(input.data() + from, input.size() - from);
        require((resumed == 0 ? 0 : from + resumed) == end, "head end missed across a split");
    }
    if (end == 0) {
        // Without a blank line, an accepted head is one whose bytes ran out.
        require(expected.outcome != HeadOutcome::accepted || expected.consumed == input.size(),
                "accepted a head that did not end");
        return;
    }
    require(expected_head(input.substr(0, end)).outcome == expected.outcome,
            "the delimited head reads otherwise than the whole input");
    require(expected.outcome != HeadOutcome::accepted || expected.consumed == end,
            "parsing stopped elsewhere than the delimiter");
}

void check_fields(const Vantor::HeaderMap& headers, const std::vector<Field>& fields) {
    require(headers.size() == fields.size(), "number of header fields");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Fields of one name keep their arrival order.
        std::size_t earlier = 0;
        std::size_t all = 0;
        for (std::size_t j = 0; j < fields.size(); ++j) {
            if (same_name(fields[j].name, fields[i].name)) {
                earlier += j < i ? 1 : 0;
                ++all;
            }
        }
        const auto [first, last] = headers.equal_range(std::string(fields[i].name));
        require(static_cast<std::size_t>(std::distance(first, last)) == all, "fields of one name");
        const auto found = std::next(first, static_cast<std::ptrdiff_t>(earlier));
        require(found->first == fields[i].name && found->second == fields[i].value,
                "field name, value or order");
    }
}

void check_content_length(const Vantor::HeaderMap& headers, const std::vector<Field>& fields) {
    bool valid = true;
    std::optional<std::uint64_t> length;
    for (const auto& field : fields) {
        if (same_name(field.name, "Content-Length")) {
            const auto value = vantor_fuzz::reference_content_length(field.value);
            valid = valid && value && (!length || *length == *value);
            length = value;
        }
    }
    const auto declared = Vantor::detail::declared_content_length(headers);
    require(declared.valid == valid, "Content-Length validity");
    if (valid) {
        require(declared.present == length.has_value(), "Content-Length presence");
        require(declared.length == length.value_or(0), "Content-Length value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A request needs a socket only to ask for its peer; an unconnected one has none.
    static boost::asio::io_context io;
    static boost::asio::ip::tcp::socket socket(io);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto make_request = [&] {
        auto request = std::make_shared<Vantor::Server::Request>(socket);
        auto& buffer = request->input_buffer;
        buffer.commit(
            boost::asio::buffer_copy(buffer.prepare(size), boost::asio::buffer(data, size)));
        return request;
    };

    const auto expected = expected_head(input);
    check_head_end(input, expected);

    const bool accepted = Vantor::Server::parse_head(make_request());
    const auto request = make_request();
    const auto outcome = Vantor::detail::parse_head_lines(*request);
    require(accepted == (outcome == HeadOutcome::accepted), "parse_head and its outcome differ");
    require(outcome == expected.outcome, "accepted, rejected or refused what the rules do not");
    if (outcome != HeadOutcome::accepted) {
        return 0;
    }
    check_request_line(*request, expected.request_line);
    check_fields(request->headers, expected.fields);
    check_content_length(request->headers, expected.fields);
    require(request->body.read_all() == input.substr(expected.consumed),
            "body is not the bytes after the head");
    return 0;
}
