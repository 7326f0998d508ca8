// The nesting scan that guards the JSON reader: where it finds the first level too deep.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json_nesting.hpp"

namespace {

constexpr std::size_t none = std::string_view::npos;

struct NestingCase {
    std::string text;
    std::size_t max_nesting;
    std::size_t excess_at;
};

TEST(JsonNesting, FindsTheFirstLevelTooDeepOutsideStrings) {
    const std::vector<NestingCase> cases = {
        {"", 2, none},
        {"[[]]", 2, none},
        {"[[[]]]", 2, 2},
        {"{\"a\":[{}]}", 2, 6},
        {"[[]][[]][[]]", 2, none},
        // Inside strings brackets are text, and escapes are skipped whole.
        {"[\"[[[{{{\"]", 2, none},
        {"[\"\\\"[[[\"]", 2, none},
        {"[\"\\\\\",[[]]]", 2, 7},
        {"\"\\u005b[[\"", 0, none},
        // An unterminated string, or an escape as the last byte, ends the scan quietly.
        {"[\"[[[", 1, none},
        {"[\"\\", 1, none},
        // Stray closers open no room for deeper levels, and the reader rejects them anyway.
        {"]]]]][[[", 2, 7},
        {"}[}[[", 1, 4},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        EXPECT_EQ(demo::find_excess_nesting(row.text, row.max_nesting), row.excess_at);
    }
}

TEST(JsonNesting, TheDefaultBoundIsAThousandLevels) {
    const std::string at_bound = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_EQ(demo::find_excess_nesting(at_bound), none);
    EXPECT_EQ(demo::find_excess_nesting("[" + at_bound + "]"), 1000u);
    EXPECT_EQ(demo::find_excess_nesting(std::string(100000, '[')), 1000u);
}

}  // namespace
