// Header names: their hash, their case-blind equality, and the table built on both.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <vantor/header_map.hpp>

namespace {

using Vantor::HeaderMap;
using Vantor::HeaderNameEqual;
using Vantor::HeaderNameHash;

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

struct EqualCase {
    std::string a;
    std::string b;
    bool equal;
};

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
            EXPECT_EQ(HeaderNameHash{}(row.a), HeaderNameHash{}(row.b));
        }
    }
}

TEST(HeaderMap, LooksUpNamesRegardlessOfLetterCaseOnly) {
    HeaderMap headers;
    headers.emplace("Content-Type", "text/plain");
    headers.emplace("X-\xc9t\xc9", "upper");
    EXPECT_EQ(headers.find("content-type")->second, "text/plain");
    EXPECT_EQ(headers.find("CONTENT-TYPE")->second, "text/plain");
    EXPECT_EQ(headers.find("Content-Type "), headers.end());
    EXPECT_EQ(headers.find("x-\xc9T\xc9")->second, "upper");
    EXPECT_EQ(headers.find("X-\xe9t\xe9"), headers.end());
}

}  // namespace
