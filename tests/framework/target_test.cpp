// The request-side helpers: a target split at its query, percent-decoding, query pairs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vantor/target.hpp>

namespace {

// The first '?' splits the target and goes to neither half: "/a?x?y" gives "/a" and "x?y". A
// target without one and a target ending in one both give an empty query. The "%3F" row keeps its
// escape, because decoding before the split would turn it into a separator.
TEST(SplitTarget, AtTheFirstQuestionMark) {
    struct Case {
        std::string target;
        std::string path;
        std::string query;
    };
    const std::vector<Case> cases = {
        {"/a/b", "/a/b", ""},        {"/a?x=1", "/a", "x=1"}, {"/a?", "/a", ""},
        {"/a?x?y", "/a", "x?y"},     {"?x", "", "x"},         {"", "", ""},
        {"/a%3Fb?c", "/a%3Fb", "c"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.target);
        const auto split = Vantor::split_target(row.target);
        EXPECT_EQ(split.path, row.path);
        EXPECT_EQ(split.query, row.query);
    }
}

// Decoding is a single pass, so "%2541" gives "%41" and not "A". With the flag set, "%2B+" gives
// "+ ": a plus that came from an escape must survive, so spaces can't be substituted after
// decoding.
TEST(PercentDecode, EscapesAndPlus) {
    struct Case {
        std::string text;
        bool plus_as_space;
        std::string decoded;
    };
    const std::vector<Case> cases = {
        {"", false, ""},
        {"plain/text", false, "plain/text"},
        {"%41%4a%4A%7e", false, "AJJ~"},
        {"a%20b", false, "a b"},
        {"%00", false, std::string(1, '\0')},
        {"%ff%80", false, "\xff\x80"},
        {"%25", false, "%"},
        {"%2541", false, "%41"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%2B+", true, "+ "},
        {"\xc3\xa9", false, "\xc3\xa9"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        EXPECT_EQ(Vantor::percent_decode(row.text, row.plus_as_space), row.decoded);
    }
}

TEST(PercentDecode, MalformedEscapes) {
    // One bad escape rejects the whole text. The sign, space and "0x" rows hold forms that
    // strtol-style parsing would accept as hex. "\xff" and "0" are separate literals because a C++
    // hex escape would otherwise swallow the 0.
    for (const std::string text :
         {"%", "%4", "a%", "a%4", "%4g", "%g4", "%%41", "% 41", "%+1", "%-1", "%0x1",
          "%\xff"
          "0",
          "ok%2", "%41%"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(Vantor::percent_decode(text), std::nullopt);
        EXPECT_EQ(Vantor::percent_decode(text, true), std::nullopt);
    }
}

// Pairs are cut at '&' and at the first '=' before decoding, so "k%3D=%26v" gives "k=" and "&v".
// Empty pieces between ampersands vanish, yet "=v" stays with an empty name.
TEST(ParseQuery, PairsInOrder) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const std::vector<std::pair<std::string, Pairs>> cases = {
        {"", {}},
        {"a=1", {{"a", "1"}}},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"flag", {{"flag", ""}}},
        {"a=", {{"a", ""}}},
        {"=v", {{"", "v"}}},
        {"&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"first+name=J+Doe%21", {{"first name", "J Doe!"}}},
        {"k%3D=%26v", {{"k=", "&v"}}},
        // A pair with a malformed escape, in its name or its value, is left out; the rest stay.
        {"a=1&b=%zz&c=3", {{"a", "1"}, {"c", "3"}}},
        {"%=1&b=2", {{"b", "2"}}},
        {"a=%4", {}},
    };
    for (const auto& [query, pairs] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(Vantor::parse_query(query), pairs);
    }
}

}  // namespace
