// Fuzzes the "Content-Length" value parser against the reference reading of the same syntax.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <vantor/detail/content_length.hpp>

#include "reference_content_length.hpp"

// Hands the raw input bytes, which may be empty or hold NULs, to both parsers and aborts when they
// disagree, so that libFuzzer reports that input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto parsed = Vantor::detail::parse_content_length(value);
    const auto expected = vantor_fuzz::reference_content_length(value);
    // No result and a parsed 0 count as different here, though value_or(0) gives 0 for both; the
    // message tells them apart as "none/0" and "0".
    if (parsed != expected) {
        std::fprintf(stderr, "parse_content_length: got %s%llu, expected %s%llu\n",
                     parsed ? "" : "none/", static_cast<unsigned long long>(parsed.value_or(0)),
                     expected ? "" : "none/",
                     static_cast<unsigned long long>(expected.value_or(0)));
        std::abort();
    }
    return 0;
}
