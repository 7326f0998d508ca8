// Header names: their hash, their case-blind equality, and the table built on both.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vantor/header_map.hpp>

#include "allocation_count.hpp"

namespace {

using Vantor::HeaderMap;
using Vantor::HeaderNameEqual;
using Vantor::HeaderNameHash;

// One name and the full 64-bit value its hash must have, so a change to a single step or constant
// of the hash shows up here.
struct HashCase {
    std::string name;
    std::uint64_t hash;
};

// Expected values computed outside this code base, by this Python 3 transcription of the
// 64-bit hash_combine step over lower-cased bytes taken as signed:
//
//   M, MASK = 0xc6a4a7935bd1e995, (1 << 64) - 1
//   def h(name):
//       x = 0
//       for b in name:
//           if 0x41 <= b <= 0x5a: b += 0x20
//           k = ((b - 256 if b >= 128 else b) * M) & MASK
//           k ^= k >> 47
//           k = (k * M) & MASK
//           x = (((x ^ k) * M) + 0xe6546b64) & MASK
//       return x
TEST(HeaderNameHash, MatchesIndependentlyComputedValues) {
    // The loop never runs for the empty name, so its hash stays 0. For "A" the byte 0x41 becomes
    // 0x61, the byte of "a", before mixing, which is why both rows share one value. The byte 0x80
    // enters as -128 and 0xff as -1, so hashing them as unsigned would give other results.
    const std::vector<HashCase> cases = {
        {"", 0x0},
        {"a", 0x3d38188654ef1dbf},
        {"A", 0x3d38188654ef1dbf},
        {"Content-Length", 0x62ddf07479978b76},
        {"content-length", 0x62ddf07479978b76},
        {"CONTENT-LENGTH", 0x62ddf07479978b76},
        {"Content-Length ", 0xb78dc2a05eea108b},
        {"\x80\xff", 0x5d5ca619e6411d05},
        {"X-\xc9", 0x371ce8b6870f0a04},
        {"X-\xe9", 0x32af6cd500e3c54a},
        // Neighbours of the letters, one case bit apart, are not letters.
        {"@", 0xce91f233a837e81f},
        {"`", 0xb249cc6e96fc38d9},
        {"[", 0xe88815f88a846c9c},
        {"{", 0x415eb5400c21e122},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.name));
        EXPECT_EQ(HeaderNameHash{}(row.name), row.hash);
    }
}

// Two names and whether they count as the same; the test tries each pair in both orders.
struct EqualCase {
    std::string a;
    std::string b;
    bool equal;
};

// Names holding a zero byte are built with an explicit length of 3, because a plain literal would
// end at that byte and compare as just "a".
TEST(HeaderNameEqual, FoldsTheLettersAToZOnly) {
    const std::vector<EqualCase> cases = {
        {"", "", true},
        {"a", "A", true},
        {"Content-Length", "content-length", true},
        {"Content-Length", "CONTENT-length", true},
        {"Content-Length", "Content-Length ", false},
        {"Content-Length", "Content-Lengt", false},
        {"Content-Length", "Content_Length", false},
        {"@", "`", false},
        {"[", "{", false},
        {"]", "}", false},
        // Bytes from 0x80 to 0xFF compare unchanged: no Latin-1 case folding.
        {"X-\xc9", "X-\xe9", false},
        {"X-\xc9", "X-\xc9", true},
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
        {std::string("a\0b", 3), "a", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.a) + " vs " + testing::PrintToString(row.b));
        EXPECT_EQ(HeaderNameEqual{}(row.a, row.b), row.equal);
        EXPECT_EQ(HeaderNameEqual{}(row.b, row.a), row.equal);
        if (row.equal) {
            // Equal names have to hash alike, or a lookup could search the wrong bucket and miss a
            // stored field. The reverse is not required, so unequal pairs are not checked for
            // different hashes.
            EXPECT_EQ(HeaderNameHash{}(row.a), HeaderNameHash{}(row.b));
        }
    }
}

TEST(HeaderMap, LooksUpNamesRegardlessOfLetterCaseOnly) {
    HeaderMap headers;
    headers.emplace("Content-Type", "text/plain");
    // The name mixes ASCII letters, which fold, with the byte 0xc9, which must not. Looking it up
    // with 0xe9, one case bit (0x20) away, has to fail.
    headers.emplace("X-\xc9t\xc9", "upper");
    EXPECT_EQ(headers.find("content-type")->second, "text/plain");
    EXPECT_EQ(headers.find("CONTENT-TYPE")->second, "text/plain");
    EXPECT_EQ(headers.find("Content-Type "), headers.end());
    EXPECT_EQ(headers.find("x-\xc9T\xc9")->second, "upper");
    EXPECT_EQ(headers.find("X-\xe9t\xe9"), headers.end());
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Three fields of one name among `fillers` others: few, as most requests have, or enough that
// the table rehashes between them.
Fields fields_with_equal_names(int fillers) {
    // With 3 fillers, 3 / 3 is 1, so "accept" follows X-Filler-1 and the list has 6 fields; with
    // 60 it follows X-Filler-20 and there are 63. At least one filler is needed: with 0 the loop
    // does not run and the second field is never added.
    Fields fields = {{"Accept", "first"}};
    for (int i = 0; i < fillers; ++i) {
        fields.emplace_back("X-Filler-" + std::to_string(i), std::to_string(i));
        if (i == fillers / 3) {
            fields.emplace_back("accept", "second");
        }
    }
    fields.emplace_back("ACCEPT", "third");
    return fields;
}

// The parameter is the number of fillers handed to fields_with_equal_names.
class EqualNames : public ::testing::TestWithParam<int> {};

TEST_P(EqualNames, EveryWayOfInsertingKeepsThemInInsertionOrder) {
    const Fields fields = fields_with_equal_names(GetParam());
    using Fill = std::function<HeaderMap()>;
    // Each entry fills a fresh map by one route, and its label names the route in a failure trace.
    // The checks are the same for all, so every route must end with the same three Accept fields.
    const std::vector<std::pair<std::string, Fill>> ways = {
        {"emplace",
         [&] {
             HeaderMap headers;
             for (const auto& [name, value] : fields) {
                 headers.emplace(name, value);
             }
             return headers;
         }},
        {"emplace from views",
         [&] {
             HeaderMap headers;
             for (const auto& [name, value] : fields) {
                 headers.emplace(std::string_view(name), std::string_view(value));
             }
             return headers;
         }},
        {"insert value_type",
         [&] {
             HeaderMap headers;
             for (const auto& field : fields) {
                 const HeaderMap::value_type copy(field);
                 headers.insert(copy);
             }
             return headers;
         }},
        {"insert a pair of strings",
         [&] {
             HeaderMap headers;
             for (const auto& field : fields) {
                 // The pair is passed as it is, whereas the previous way first builds a
                 // value_type.
                 headers.insert(field);
             }
             return headers;
         }},
        {"insert braced",
         [&] {
             HeaderMap headers;
             for (const auto& [name, value] : fields) {
                 headers.insert({name, value});
             }
             return headers;
         }},
        {"hinted at the first field",
         [&] {
             HeaderMap headers;
             for (const auto& [name, value] : fields) {
                 // The hint points at the front each time, yet must not move a later duplicate
                 // ahead of an earlier one. begin() is asked for again on each call, since an
                 // insertion may rehash and invalidate older iterators.
                 headers.emplace_hint(headers.begin(), name, value);
                 headers.insert(headers.begin(), HeaderMap::value_type("X-Hinted", value));
             }
             return headers;
         }},
        {"range constructor", [&] { return HeaderMap(fields.begin(), fields.end()); }},
        {"range insert",
         [&] {
             HeaderMap headers;
             headers.insert(fields.begin(), fields.end());
             return headers;
         }},
        {"initializer list",
         [] {
             // This way ignores the generated fields and spells out its own, split over
             // construction and a later insert, with the same three Accept values the checks
             // expect.
             HeaderMap headers{{"Accept", "first"}, {"Host", "h"}, {"accept", "second"}};
             headers.insert({{"X", "x"}, {"ACCEPT", "third"}});
             return headers;
         }},
    };
    for (const auto& [way, fill] : ways) {
        SCOPED_TRACE(way);
        const HeaderMap headers = fill();
        const auto first = headers.find("accept");
        ASSERT_NE(first, headers.end());
        // The stored spelling is that of the first insertion, not that of the lookup.
        EXPECT_EQ(first->first, "Accept");
        EXPECT_EQ(first->second, "first");
        const auto [from, to] = headers.equal_range("Accept");
        EXPECT_EQ(Fields(from, to),
                  (Fields{{"Accept", "first"}, {"accept", "second"}, {"ACCEPT", "third"}}));
        EXPECT_EQ(headers.count("aCCEPT"), 3U);
    }
}

INSTANTIATE_TEST_SUITE_P(FewAndMany, EqualNames, ::testing::Values(3, 60));

TEST(HeaderMap, LookupsByStringViewAndLiteralAgreeAndAllocateNothing) {
    HeaderMap headers;
    // At 32 characters the name outgrows the inline buffer of common std::string implementations,
    // so a lookup that built a temporary string would allocate.
    headers.emplace("Transfer-Encoding-Of-Some-Length", "long");
    headers.emplace("Host", "h");
    const HeaderMap& read_only = headers;
    const std::string text = "Transfer-Encoding-Of-Some-Length: and more";
    // A view into the middle of other text, not ending where the name ends.
    const std::string_view view = std::string_view(text).substr(0, 32);
    const std::string owned(view);

    EXPECT_EQ(headers.find(view)->second, "long");
    EXPECT_EQ(read_only.find(owned)->second, "long");
    EXPECT_EQ(read_only.find(std::string_view(text)), read_only.end());
    // The first 8 characters are "Transfer", and a mere prefix must not match.
    EXPECT_EQ(headers.find(view.substr(0, 8)), headers.end());

    // Only the difference from this reading is checked, so the strings and fields built above do
    // not count. Everything inside the loop does, including a lookup that finds nothing.
    const std::size_t before = vantor_test::allocation_count();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(headers.find("TRANSFER-ENCODING-OF-SOME-LENGTH")->second, "long");
        EXPECT_EQ(read_only.find(view)->second, "long");
        EXPECT_EQ(read_only.count("host"), 1U);
        EXPECT_EQ(headers.equal_range(view).first->second, "long");
        EXPECT_EQ(read_only.find("Content-Length"), read_only.end());
    }
    EXPECT_EQ(vantor_test::allocation_count() - before, 0U);
}

}  // namespace
