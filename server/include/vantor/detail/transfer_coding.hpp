#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <vantor/header_map.hpp>

namespace Vantor::detail {

/// How the "Transfer-Encoding" fields of a request frame its body.
enum class TransferFraming {
    none,     // no such field
    chunked,  // chunked is the final coding, applied once: the body is read to its last chunk
    unknown,  // codings without chunked: the body cannot be delimited
    invalid,  // chunked elsewhere than last, more than once, or with parameters
};

/// Reads every "Transfer-Encoding" field, in arrival order, as one comma-separated list of
/// codings: blanks around an element are dropped, empty elements are skipped, and the names
/// compare without letter case. Only chunked delimits a body, and only as the final coding;
/// a chunked anywhere else is refused, since a peer that reads the list differently would then
/// see a different body.
inline TransferFraming transfer_framing(const HeaderMap& headers) {
    const auto fields = headers.equal_range("Transfer-Encoding");
    if (fields.first == fields.second) {
        return TransferFraming::none;
    }
    bool chunked_last = false;
    bool chunked_seen = false;
    std::vector<std::string> elements;
    for (auto field = fields.first; field != fields.second; ++field) {
        boost::algorithm::split(elements, field->second, boost::algorithm::is_any_of(","));
        for (auto& element : elements) {
            boost::algorithm::trim_if(element, boost::algorithm::is_any_of(" \t"));
            if (element.empty()) {
                continue;
            }
            const std::string_view name = std::string_view(element).substr(0, element.find(';'));
            const bool chunked =
                equals_ignoring_case(boost::algorithm::trim_copy_if(
                                         std::string(name), boost::algorithm::is_any_of(" \t")),
                                     "chunked");
            if (chunked && (chunked_seen || name.size() != element.size())) {
                return TransferFraming::invalid;
            }
            if (chunked_last) {
                return TransferFraming::invalid;  // a coding after chunked
            }
            chunked_seen = chunked_seen || chunked;
            chunked_last = chunked;
        }
    }
    return chunked_last ? TransferFraming::chunked : TransferFraming::unknown;
}

}  // namespace Vantor::detail
