#pragma once

#include <cstdint>
#include <string>

namespace Vantor::detail {

/// The peer of a connection, learnt once when it is accepted.
struct Peer {
    std::string address;
    std::uint16_t port = 0;
};

}  // namespace Vantor::detail
