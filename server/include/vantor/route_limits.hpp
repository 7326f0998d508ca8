#pragma once

#include <cstdint>
#include <optional>

namespace Vantor {

/// Limits of the requests of one route, in place of the server's. A field left unset keeps the
/// server's value; a set one follows the same rules as the server's field of the same name.
struct RouteLimits {
    /// Largest body accepted, in bytes; 0 means no limit. In place of `max_content_length`.
    std::optional<std::uint64_t> max_content_length;
    /// Seconds allowed for the body, and again for the reply; 0 means no limit. In place of
    /// `content_timeout`.
    std::optional<std::int64_t> content_timeout;
};

}  // namespace Vantor
