// Fuzzes the request-head parser on arbitrary bytes. It must accept exactly the heads whose
// first line reads METHOD SP PATH SP "HTTP/" VERSION, store the line's parts and the header
// fields as the bytes hold them, leave everything after the head for the body, and read the
// "Content-Length" fields it stored as the reference reading does.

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

// Lines as the parser reads them: each ends at a line feed, which is dropped; the last one may
// end with the bytes instead.
class Lines {
  public:
    explicit Lines(std::string_view text) : rest_(text) {}

    std::string_view next() {
        const auto feed = rest_.find('\n');
        const auto line = rest_.substr(0, feed);
        rest_.remove_prefix(feed == npos ? rest_.size() : feed + 1);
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

// What parsing `input` must give.
struct ExpectedHead {
    std::string_view request_line;
    bool accepted = false;
    std::vector<Field> fields;  // in arrival order
    std::size_t consumed = 0;   // bytes of the head that parsing takes off the buffer
};

ExpectedHead expected_head(std::string_view input) {
    Lines lines(input);
    ExpectedHead head;
    head.request_line = lines.next();
    const auto& line = head.request_line;
    const auto first_space = line.find(' ');
    const auto second_space = first_space == npos ? npos : line.find(' ', first_space + 1);
    head.accepted = second_space != npos && line.substr(second_space + 1, 5) == "HTTP/";
    if (!head.accepted) {
        return head;
    }
    // Any line without a colon ends the fields, the blank line among them.
    for (auto line = lines.next(); line.find(':') != npos; line = lines.next()) {
        const auto colon = line.find(':');
        auto value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        // The line's last byte, normally its carriage return, is never part of the value.
        if (!value.empty()) {
            head.fields.push_back({line.substr(0, colon), value.substr(0, value.size() - 1)});
        }
    }
    head.consumed = input.size() - lines.left();
    return head;
}

void check_request_line(const Vantor::Server::Request& request, std::string_view line) {
    require(request.method.find(' ') == npos, "space in method");
    require(request.path.find(' ') == npos, "space in path");
    // The parts with their separators give the line back, less its last byte (which may be
    // the slash itself when the version is empty and the line ends there).
    const std::string rebuilt = request.method + ' ' + request.path + " HTTP/" + request.version;
    require(line.size() >= rebuilt.size() && line.substr(0, rebuilt.size()) == rebuilt,
            "request line parts differ from the line");
    const auto dropped = line.size() - rebuilt.size();
    require(dropped == 1 || (dropped == 0 && request.version.empty()),
            "version does not end one byte before the line");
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

    auto request = std::make_shared<Vantor::Server::Request>(socket);
    auto& buffer = request->input_buffer;
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(size), boost::asio::buffer(data, size)));

    const bool accepted = Vantor::Server::parse_head(request);
    const auto expected = expected_head(input);
    require(accepted == expected.accepted, "accepted a request line it should reject, or not");
    if (!accepted) {
        return 0;
    }
    check_request_line(*request, expected.request_line);
    check_fields(request->headers, expected.fields);
    check_content_length(request->headers, expected.fields);
    require(request->body.read_all() == input.substr(expected.consumed),
            "body is not the bytes after the head");
    return 0;
}
