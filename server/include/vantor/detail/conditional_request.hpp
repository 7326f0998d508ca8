#pragma once

// The preconditions of a GET or HEAD request (RFC 9110 13.1, evaluated in the order of 13.2.2)
// against the validators of what would be sent: its entity tag and modification time. Pure:
// the fields come in as text, the verdict goes out.

#include <cstdint>
#include <optional>
#include <string_view>

#include <vantor/detail/http_date.hpp>

namespace Vantor::detail {

/// The precondition fields of a request; an absent one is empty. Fields that came on several
/// lines are given joined with commas.
struct Preconditions {
    std::string_view if_match;
    std::string_view if_none_match;
    std::string_view if_modified_since;
    std::string_view if_unmodified_since;
};

/// The validators of the selected representation.
struct Validators {
    /// A strong entity tag, quotes included.
    std::string_view entity_tag;
    /// Seconds since the epoch.
    std::int64_t last_modified = 0;
};

enum class ConditionOutcome {
    proceed,              // serve it (or the range asked for)
    not_modified,         // 304
    precondition_failed,  // 412
};

namespace conditional_parsing {

// How an entity tag of a list is compared with the current one.
enum class Comparison { strong, weak };

// Whether `list` (an If-Match or If-None-Match value) is "*" or names `current`, a strong tag.
// A list that is not well formed matches nothing from its first fault on.
inline bool list_matches(std::string_view list, std::string_view current, Comparison comparison) {
    const auto first = list.find_first_not_of(" \t");
    if (first != std::string_view::npos &&
        list.substr(first, list.find_last_not_of(" \t") + 1 - first) == "*") {
        return true;
    }
    std::size_t at = 0;
    while (at < list.size()) {
        if (list[at] == ' ' || list[at] == '\t' || list[at] == ',') {
            ++at;
            continue;
        }
        const bool weak = list.substr(at, 2) == "W/";
        at += weak ? 2 : 0;
        const auto close = list.find('"', at + 1);
        if (at >= list.size() || list[at] != '"' || close == std::string_view::npos) {
            return false;
        }
        if (list.substr(at, close + 1 - at) == current &&
            (comparison == Comparison::weak || !weak)) {
            return true;
        }
        at = close + 1;
    }
    return false;
}

}  // namespace conditional_parsing

/// What the preconditions of a GET or HEAD request say about a representation that exists.
inline ConditionOutcome evaluate_preconditions(const Preconditions& fields,
                                               const Validators& current) {
    using conditional_parsing::Comparison;
    using conditional_parsing::list_matches;
    if (!fields.if_match.empty()) {
        if (!list_matches(fields.if_match, current.entity_tag, Comparison::strong)) {
            return ConditionOutcome::precondition_failed;
        }
    } else if (const auto since = parse_http_date(fields.if_unmodified_since)) {
        if (current.last_modified > *since) {
            return ConditionOutcome::precondition_failed;
        }
    }
    if (!fields.if_none_match.empty()) {
        if (list_matches(fields.if_none_match, current.entity_tag, Comparison::weak)) {
            return ConditionOutcome::not_modified;
        }
    } else if (const auto since = parse_http_date(fields.if_modified_since)) {
        if (current.last_modified <= *since) {
            return ConditionOutcome::not_modified;
        }
    }
    return ConditionOutcome::proceed;
}

/// Whether an If-Range value lets a Range be honoured: a strong entity tag equal to the
/// current one, or a date equal to the modification time. An absent field lets it.
inline bool if_range_allows(std::string_view field, const Validators& current) {
    if (field.empty()) {
        return true;
    }
    if (field.front() == '"') {
        return field == current.entity_tag;
    }
    const auto date = parse_http_date(field);
    return date && *date == current.last_modified;
}

}  // namespace Vantor::detail
