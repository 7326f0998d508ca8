#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>

#include <vantor/server_config.hpp>

namespace Vantor::detail {

/// How long a phase may last; zero means no limit, below zero means it is already over.
using Timeout = boost::asio::steady_timer::clock_type::duration;

/// A configured count of seconds as a timeout. Counts beyond what the clock can represent
/// saturate: they mean "very long", never a wrapped-around deadline in the past.
inline Timeout timeout_from_seconds(std::int64_t seconds) {
    constexpr auto longest = std::chrono::duration_cast<std::chrono::seconds>(Timeout::max());
    if (seconds >= longest.count()) {
        return Timeout::max();
    }
    if (seconds <= -longest.count()) {
        return -Timeout::max();
    }
    return std::chrono::seconds(seconds);
}

/// How long and how much a closing connection still takes in from a client that keeps sending.
inline constexpr std::chrono::seconds linger_time(2);
inline constexpr std::size_t linger_bytes = 1024 * 1024;

/// What a connection is doing, as far as its deadline goes. Each phase has a duration of its
/// own; entering one replaces the deadline of the phase before.
enum class Phase {
    /// No deadline: the connection is no longer the server's (an upgrade took it).
    none,
    /// The TLS handshake, a request head, or the wait between requests.
    waiting_for_head,
    /// The rest of a request's body, however many reads it takes.
    reading_body,
    /// The reply being made and sent.
    sending_reply,
    /// A reply whose handler sends it in pieces, under a deadline each send renews.
    streaming_reply,
    /// Waiting for the client to close its side once the last reply is out.
    closing,
};

/// The durations of the phases, fixed from the configuration when the connection is made.
struct PhaseTimeouts {
    Timeout head = Timeout::zero();
    Timeout content = Timeout::zero();
    Timeout send_idle = Timeout::zero();

    static PhaseTimeouts from(const ServerConfig& config) {
        return {timeout_from_seconds(config.request_timeout),
                timeout_from_seconds(config.content_timeout),
                timeout_from_seconds(config.send_idle_timeout)};
    }

    Timeout of(Phase phase) const {
        switch (phase) {
            case Phase::waiting_for_head:
                return head;
            case Phase::reading_body:
            case Phase::sending_reply:
                return content;
            case Phase::streaming_reply:
                return send_idle;
            case Phase::closing:
                return linger_time;
            case Phase::none:
                break;
        }
        return Timeout::zero();
    }
};

}  // namespace Vantor::detail
