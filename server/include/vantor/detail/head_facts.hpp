#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <vantor/detail/connection_tokens.hpp>
#include <vantor/detail/content_length.hpp>
#include <vantor/detail/transfer_coding.hpp>
#include <vantor/header_map.hpp>

namespace Vantor::detail {

/// What a request's head says of its body and its connection, decided once as the head is
/// parsed, so that nothing reads its fields again (a handler may change them).
struct HeadFacts {
    DeclaredLength declared;
    TransferFraming framing = TransferFraming::none;
    /// Whether the body can be told apart from the next request in one way only: a length
    /// beside a transfer coding gives two readings of where the body ends, and a peer that takes
    /// the other one sees a request hidden in this one; so do the invalid codings.
    bool delimited_once = true;
    /// Whether the connection may carry the next request after the reply.
    bool keeps_connection = false;
    /// Whether its reply goes out without its body: a HEAD served by a GET handler.
    bool head_only = false;
};

/// Whether the version behind "HTTP/" is 1.1 or later: its major and minor numbers (their
/// leading digits) compared as numbers. A version that begins with no digit is none of them.
inline bool http_1_1_or_later(std::string_view version) {
    const auto number = [&version] {
        std::uint64_t value = 0;
        std::size_t digits = 0;
        for (; digits < version.size() && version[digits] >= '0' && version[digits] <= '9';
             ++digits) {
            value = std::min<std::uint64_t>(value * 10 + (version[digits] - '0'), 1000);
        }
        version.remove_prefix(digits);
        return digits > 0 ? static_cast<int>(value) : -1;
    };
    const int major = number();
    if (major != 1 || version.empty() || version.front() != '.') {
        return major > 1;
    }
    version.remove_prefix(1);
    return number() >= 1;
}

/// The facts of a head with these fields and this version.
inline HeadFacts head_facts(const HeaderMap& headers, std::string_view version) {
    HeadFacts facts;
    facts.declared = declared_content_length(headers);
    facts.framing = transfer_framing(headers);
    facts.delimited_once = facts.declared.valid && facts.framing != TransferFraming::invalid &&
                           !(facts.declared.present && facts.framing != TransferFraming::none);
    const bool modern = http_1_1_or_later(version);
    const auto connection = headers.equal_range("Connection");
    // A body whose codings do not end in chunked is not delimited; its bytes must not become
    // requests.
    facts.keeps_connection =
        modern && facts.framing != TransferFraming::unknown &&
        std::none_of(connection.first, connection.second,
                     [](const auto& field) { return lists_close_token(field.second); });
    return facts;
}

/// Whether a client waits to be told to send its body: "Expect: 100-continue", which only
/// HTTP/1.1 and later define. Asked once, when a body is to be read.
inline bool expects_continue(const HeaderMap& headers, std::string_view version) {
    const auto expect = headers.equal_range("Expect");
    return http_1_1_or_later(version) &&
           std::any_of(expect.first, expect.second, [](const auto& field) {
               return equals_ignoring_case(
                   boost::algorithm::trim_copy_if(field.second, boost::algorithm::is_any_of(" \t")),
                   "100-continue");
           });
}

}  // namespace Vantor::detail
