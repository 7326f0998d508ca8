// Fuzzes the request-target helpers against plain reference readings: splitting at the query,
// percent-decoding (with and without plus as space) and query pairs.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vantor/target.hpp>

namespace {

// Aborting makes the fuzzer keep the input as a crash, and unlike assert the check stays in builds
// that define NDEBUG.
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "target helpers: %s\n", what);
        std::abort();
    }
}

// The cast matters because std::isxdigit is undefined for negative values, which bytes from 0x80
// up become where char is signed.
bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Walks the text once and gives nullopt for the whole of it at the first malformed escape, so no
// partly decoded text is returned.
std::optional<std::string> reference_decode(const std::string& text, bool plus_as_space) {
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%') {
            // The length test comes first and guards both index reads: "%4" has size 2 and is
            // refused, "%41" has size 3 and goes on.
            if (at + 2 >= text.size() || !is_hex(text[at + 1]) || !is_hex(text[at + 2])) {
                return std::nullopt;
            }
            // Both digits are checked by now, so std::stoi cannot throw; "%41" gives 65, the
            // letter A.
            decoded += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            decoded += plus_as_space && text[at] == '+' ? ' ' : text[at];
        }
    }
    return decoded;
}

// Splits before decoding, so an escaped "&" or "=" stays part of its name or value. Order and
// duplicate names are kept.
std::vector<std::pair<std::string, std::string>> reference_query(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::istringstream parts(query);
    std::string part;
    while (std::getline(parts, part, '&')) {
        if (part.empty()) {
            continue;
        }
        // Only the first "=" divides: "a=b=c" gives "a" and "b=c", while "a" alone gives an empty
        // value.
        const auto equals = part.find('=');
        const auto name = reference_decode(part.substr(0, equals), true);
        const auto value =
            reference_decode(equals == std::string::npos ? "" : part.substr(equals + 1), true);
        // A malformed escape drops its own pair and leaves the others.
        if (name && value) {
            pairs.emplace_back(*name, *value);
        }
    }
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto split = Vantor::split_target(text);
    const bool has_query = text.find('?') != std::string::npos;
    require(split.path.find('?') == std::string_view::npos, "a question mark in the path");
    // The question mark is put back from the text itself, since "/a" and "/a?" both leave an empty
    // query.
    require(std::string(split.path) + (has_query ? "?" : "") + std::string(split.query) == text,
            "path and query do not make up the target");

    for (const bool plus_as_space : {false, true}) {
        require(
            Vantor::percent_decode(text, plus_as_space) == reference_decode(text, plus_as_space),
            "percent_decode differs from the reference");
    }
    require(Vantor::parse_query(split.query) == reference_query(std::string(split.query)),
            "parse_query differs from the reference");

    // Every byte escaped decodes back to itself.
    std::string escaped;
    // Unsigned bytes keep the shift within the digit table: 0xE9 picks entries 14 and 9, giving
    // "%E9".
    for (const unsigned char byte : text) {
        static const char digits[] = "0123456789ABCDEF";
        escaped += {'%', digits[byte >> 4], digits[byte & 15]};
    }
    require(Vantor::percent_decode(escaped) == text, "escaped bytes do not decode to themselves");
    return 0;
}
