#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <vantor/detail/head_parser.hpp>
#include <vantor/header_map.hpp>
#include <vantor/request.hpp>

namespace Vantor::detail {

/// Makes an ordinary request out of one HTTP/2 stream's header fields, as the session hands
/// them over one at a time: `method` from ":method"; `path` from ":path" exactly as received,
/// query included, as a request line's target is kept (for CONNECT, which has no ":path", the
/// ":authority"); `version` "2"; the fields under their names as received (lower case over
/// HTTP/2), with "host" from ":authority" when the client sent no "host" of its own, and the
/// "cookie" fields that HTTP/2 lets a client split joined into one again (RFC 9113, 8.2.3), as
/// handlers written for HTTP/1.1 expect a single one.
///
/// The session's HTTP messaging rules have checked the rest of RFC 9113, 8.3 before a field
/// gets here (pseudo-header fields first, none twice, the required ones present, no upper case
/// names, no connection-specific fields, "te" only "trailers"). What it does not check is that
/// a "host" field names the same authority as ":authority" (RFC 9113, 8.3.1): such a request
/// is malformed.
class H2RequestHead {
  public:
    explicit H2RequestHead(Request& request) : request_(request) {}

    /// Takes one field as received, pseudo-header fields included.
    void add(std::string_view name, std::string_view value) {
        if (!name.empty() && name.front() == ':') {
            if (name == ":method") {
                request_.method.assign(value);
            } else if (name == ":path") {
                request_.path.assign(value);
            } else if (name == ":authority") {
                authority_.assign(value);
                has_authority_ = true;
            }
            return;  // ":scheme" and ":protocol" have no place in a request of ours
        }
        if (name == "cookie") {
            if (has_cookie_) {
                cookie_.append("; ");
            }
            cookie_.append(value);
            has_cookie_ = true;
            return;
        }
        if (name == "host") {
            if (has_host_ && !equals_ignoring_case(host_, value)) {
                host_conflict_ = true;
            }
            host_.assign(value);
            has_host_ = true;
        }
        add_field(request_.headers, name, value);
    }

    /// Completes the request once its header block has ended; false when it is malformed.
    bool complete() {
        if (has_authority_ && has_host_ && !equals_ignoring_case(authority_, host_)) {
            return false;
        }
        if (host_conflict_) {
            return false;
        }
        request_.version.assign("2");
        if (request_.path.empty() && has_authority_) {
            request_.path = authority_;  // CONNECT's target is the authority
        }
        if (has_authority_ && !has_host_) {
            add_field(request_.headers, "host", authority_);
        }
        if (has_cookie_) {
            add_field(request_.headers, "cookie", cookie_);
        }
        return true;
    }

  private:
    Request& request_;
    std::string authority_;
    std::string host_;
    std::string cookie_;
    bool has_authority_ = false;
    bool has_host_ = false;
    bool has_cookie_ = false;
    bool host_conflict_ = false;
};

}  // namespace Vantor::detail
