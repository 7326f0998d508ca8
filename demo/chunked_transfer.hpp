#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>

#include "resources.hpp"

namespace demo {

/// Transfers are read and sent in pieces of this size: one piece in memory at a time.
constexpr std::size_t chunk_size = 128 * 1024;

/// Whether a transfer that breaks off tells standard error so.
enum class Interruptions { silent, logged };

/// Sends exactly `length` bytes of `source` behind what `response` already holds, one chunk at
/// a time, reading the next chunk only once the previous one is out. The last chunk leaves with
/// the release of the response. A source that ends before `length` bytes ends the connection
/// after what it gave, so that the client sees a short body rather than a wrong next reply.
void send_in_chunks(Vantor::Server& server, std::shared_ptr<Response> response,
                    std::shared_ptr<std::istream> source, std::uint64_t length,
                    Interruptions interruptions);

}  // namespace demo
