#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vantor/detail/header_parameters.hpp>
#include <vantor/header_map.hpp>

namespace Vantor {

/// The head of one part of a multipart/form-data body: which form field it is, and what its
/// header fields said.
struct MultipartPart {
    /// The field's name, from Content-Disposition's `name`: as sent, never empty.
    std::string name;
    /// From `filename`, as sent (browsers percent-encode a quote or a line break in it); set
    /// for a file input even when no file was chosen, and then empty.
    std::optional<std::string> filename;
    /// The Content-Type field's value as sent, or "text/plain" when the part has none.
    std::string content_type;
    /// Every header field of the part, Content-Disposition and Content-Type among them.
    HeaderMap headers;
};

namespace detail {

/// What a part's header section came to.
enum class PartHeadOutcome { ok, malformed, no_name };

/// Adds the header line `line` (its CRLF removed) to `headers`: a token, a colon, and a value
/// without control bytes but the tab, its surrounding blanks dropped. False for any other line,
/// an obsolete folded one included.
inline bool add_part_field(std::string_view line, HeaderMap& headers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
        return false;
    }
    std::string_view value = line.substr(colon + 1);
    for (const char c : value) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    while (!value.empty() && parameters::blank(value.front())) {
        value.remove_prefix(1);
    }
    while (!value.empty() && parameters::blank(value.back())) {
        value.remove_suffix(1);
    }
    headers.emplace(line.substr(0, colon), value);
    return true;
}

/// Fills the rest of `part` from its header fields, already in `part.headers`: each part of a
/// form carries one Content-Disposition of type form-data with a name, and at most one
/// Content-Type.
inline PartHeadOutcome complete_part(MultipartPart& part) {
    if (part.headers.count("Content-Disposition") != 1 || part.headers.count("Content-Type") > 1) {
        return PartHeadOutcome::malformed;
    }
    const auto disposition = parse_parameterized(part.headers.find("Content-Disposition")->second);
    if (!disposition || !equals_ignoring_case(disposition->value, "form-data")) {
        return PartHeadOutcome::malformed;
    }
    const std::string* name = disposition->find("name");
    if (!name || name->empty()) {
        return PartHeadOutcome::no_name;
    }
    part.name = *name;
    if (const std::string* filename = disposition->find("filename")) {
        part.filename = *filename;
    }
    const auto type = part.headers.find("Content-Type");
    part.content_type = type == part.headers.end() ? "text/plain" : type->second;
    return PartHeadOutcome::ok;
}

}  // namespace detail

}  // namespace Vantor
