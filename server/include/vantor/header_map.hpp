#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <string_view>

namespace Vantor {

namespace detail {

constexpr char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Whole-text equality with the letters a to z matched to A to Z and every other byte compared
/// unchanged: the classic locale's rule, kept regardless of the global locale so that equal
/// names always hash alike.
inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

/// Hash of a header name that ignores ASCII letter case: Boost's 64-bit hash_combine step
/// applied to each lower-cased byte, starting from 0.
struct HeaderNameHash {
    std::uint64_t operator()(const std::string& name) const noexcept {
        constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
        std::uint64_t h = 0;
        for (char byte : name) {
            const char lower =
                (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
            // Bytes above 0x7f count as negative numbers, widened with their sign.
            std::uint64_t k = static_cast<std::uint64_t>(
                static_cast<std::int64_t>(static_cast<signed char>(lower)));
            k *= m;
            k ^= k >> 47;
            k *= m;
            h ^= k;
            h *= m;
            h += 0xe6546b64;
        }
        return h;
    }
};

/// Equality of header names regardless of letter case.
struct HeaderNameEqual {
    bool operator()(const std::string& a, const std::string& b) const {
        return detail::equals_ignoring_case(a, b);
    }
};

/// Header fields of a request. Fields with the same name are all kept, next to each other,
/// in the order they arrived; a lookup by name finds the first of them.
using HeaderMap =
    std::unordered_multimap<std::string, std::string, HeaderNameHash, HeaderNameEqual>;

}  // namespace Vantor
