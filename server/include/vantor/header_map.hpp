#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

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
    /// The hash of `name`, equal for names that differ only in letter case. Deliberately not
    /// noexcept: for a hash that may throw, the standard library keeps each field's hash beside
    /// it, so that a lookup compares hashes and never hashes again the names it passes.
    std::uint64_t operator()(const std::string& name) const {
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
    /// Whether `a` and `b` are equal but for ASCII letter case.
    bool operator()(const std::string& a, const std::string& b) const {
        return detail::equals_ignoring_case(a, b);
    }
};

/// Header fields of a request: an unordered multimap of names to values, the names matched
/// regardless of ASCII letter case. Fields with the same name are all kept, next to each other,
/// in the order they were inserted, however they were inserted; a lookup by name finds the
/// first of them. Lookups by string literal or view need no string of their own.
class HeaderMap
    : private std::unordered_multimap<std::string, std::string, HeaderNameHash, HeaderNameEqual> {
    using Table =
        std::unordered_multimap<std::string, std::string, HeaderNameHash, HeaderNameEqual>;

  public:
    using Table::allocator_type;
    using Table::const_iterator;
    using Table::const_pointer;
    using Table::const_reference;
    using Table::difference_type;
    using Table::hasher;
    using Table::iterator;
    using Table::key_equal;
    using Table::key_type;
    using Table::mapped_type;
    using Table::node_type;
    using Table::pointer;
    using Table::reference;
    using Table::size_type;
    using Table::value_type;

    /// @name Construction
    //@{
    /// The fields are inserted in the order given.
    HeaderMap() = default;
    HeaderMap(std::initializer_list<value_type> fields) { insert(fields); }
    template <class InputIterator>
    HeaderMap(InputIterator first, InputIterator last) {
        insert(first, last);
    }
    //@}

    using Table::begin;
    using Table::bucket_count;
    using Table::cbegin;
    using Table::cend;
    using Table::clear;
    using Table::empty;
    using Table::end;
    using Table::erase;
    using Table::extract;
    using Table::get_allocator;
    using Table::hash_function;
    using Table::key_eq;
    using Table::load_factor;
    using Table::max_load_factor;
    using Table::max_size;
    using Table::rehash;
    using Table::reserve;
    using Table::size;

    /// @name Insertion
    //@{
    /// Each field goes after every field of an equal name.
    iterator insert(value_type&& field) {
        const auto last = last_of(field.first);
        // With an equal field as its hint, the table puts the new one right after it.
        return last == end() ? Table::insert(std::move(field))
                             : Table::insert(last, std::move(field));
    }
    iterator insert(const value_type& field) { return insert(value_type(field)); }
    template <class Pair,
              class = std::enable_if_t<std::is_constructible<value_type, Pair&&>::value>>
    iterator insert(Pair&& field) {
        return insert(value_type(std::forward<Pair>(field)));
    }
    template <class InputIterator>
    void insert(InputIterator first, InputIterator last) {
        for (; first != last; ++first) {
            insert(value_type(*first));
        }
    }
    void insert(std::initializer_list<value_type> fields) { insert(fields.begin(), fields.end()); }
    template <class... Args>
    iterator emplace(Args&&... args) {
        return insert(value_type(std::forward<Args>(args)...));
    }
    /// A field taken out of a map by `extract`, with its name and value as they are then.
    iterator insert(node_type&& field) {
        if (field.empty()) {
            return end();
        }
        const auto last = last_of(field.key());
        return last == end() ? Table::insert(std::move(field))
                             : Table::insert(last, std::move(field));
    }
    // The hint is not needed: the place of a new field follows from its name.
    iterator insert(const_iterator, value_type&& field) { return insert(std::move(field)); }
    iterator insert(const_iterator, const value_type& field) { return insert(field); }
    template <class... Args>
    iterator emplace_hint(const_iterator, Args&&... args) {
        return emplace(std::forward<Args>(args)...);
    }
    //@}

    /// @name Lookup
    //@{
    /// By name, in any letter case: `find` yields the first field of the name, `equal_range`
    /// all of them in insertion order. Views and literals need no string of their own.
    iterator find(const std::string& name) { return equal_range(name).first; }
    const_iterator find(const std::string& name) const { return equal_range(name).first; }
    iterator find(std::string_view name) { return equal_range(name).first; }
    const_iterator find(std::string_view name) const { return equal_range(name).first; }
    iterator find(const char* name) { return find(std::string_view(name)); }
    const_iterator find(const char* name) const { return find(std::string_view(name)); }

    size_type count(const std::string& name) const { return length_of(equal_range(name)); }
    size_type count(std::string_view name) const { return length_of(equal_range(name)); }
    size_type count(const char* name) const { return count(std::string_view(name)); }

    std::pair<iterator, iterator> equal_range(const std::string& name) {
        return size() <= scan_limit ? scan(begin(), end(), name) : Table::equal_range(name);
    }
    std::pair<const_iterator, const_iterator> equal_range(const std::string& name) const {
        return size() <= scan_limit ? scan(begin(), end(), name) : Table::equal_range(name);
    }
    std::pair<iterator, iterator> equal_range(std::string_view name) {
        return size() <= scan_limit ? scan(begin(), end(), name)
                                    : Table::equal_range(key_for(name));
    }
    std::pair<const_iterator, const_iterator> equal_range(std::string_view name) const {
        return size() <= scan_limit ? scan(begin(), end(), name)
                                    : Table::equal_range(key_for(name));
    }
    std::pair<iterator, iterator> equal_range(const char* name) {
        return equal_range(std::string_view(name));
    }
    std::pair<const_iterator, const_iterator> equal_range(const char* name) const {
        return equal_range(std::string_view(name));
    }
    //@}

    /// @name Swap and comparison
    //@{
    /// As of the underlying multimap.
    void swap(HeaderMap& other) noexcept { Table::swap(other); }
    friend void swap(HeaderMap& a, HeaderMap& b) noexcept { a.swap(b); }
    friend bool operator==(const HeaderMap& a, const HeaderMap& b) {
        return static_cast<const Table&>(a) == static_cast<const Table&>(b);
    }
    friend bool operator!=(const HeaderMap& a, const HeaderMap& b) { return !(a == b); }
    //@}

  private:
    // Up to this many fields, as most requests have, walking them finds a name sooner than
    // hashing it does: most fields are passed over on their length alone.
    static constexpr size_type scan_limit = 16;

    // How many fields a range of them holds.
    static size_type length_of(std::pair<const_iterator, const_iterator> range) {
        return static_cast<size_type>(std::distance(range.first, range.second));
    }

    // The fields of `name` by a walk from the first: those of one name are next to each other
    // in iteration order, so they end at the first field of another name.
    template <class Iterator>
    static std::pair<Iterator, Iterator> scan(Iterator first, Iterator end, std::string_view name) {
        while (first != end && !detail::equals_ignoring_case(first->first, name)) {
            ++first;
        }
        auto after = first;
        while (after != end && detail::equals_ignoring_case(after->first, name)) {
            ++after;
        }
        return {first, after};
    }

    // The standard's unordered containers look up only by their own key type (before C++20),
    // so a view is copied into one key kept per thread, whose storage is reused from lookup to
    // lookup.
    static const std::string& key_for(std::string_view name) {
        thread_local std::string key;
        key.assign(name.data(), name.size());
        return key;
    }

    iterator last_of(const std::string& name) {
        auto [last, after] = equal_range(name);
        if (last == after) {
            return end();
        }
        for (auto next = std::next(last); next != after; ++next) {
            last = next;
        }
        return last;
    }
};

}  // namespace Vantor
