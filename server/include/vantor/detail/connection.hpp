#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include <vantor/detail/peer.hpp>
#include <vantor/detail/socket_layer.hpp>

namespace Vantor::detail {

/// What the steps of one connection share: its socket, its peer, and the deadline of the phase
/// it is in. Held by every pending operation of the connection; the socket closes when the last
/// of them, and every reply holding the socket, lets go.
///
/// The timeouts: before a phase that waits on the client begins, `arm_timeout` fixes its
/// deadline; when the phase ends, `cancel_timeout` lifts it. If a deadline passes first, the
/// socket is shut down and closed, which fails whatever is pending on it. One timer serves every
/// phase: moving a deadline later costs nothing, as the timer, when it wakes, waits again for
/// the deadline then in force. All of this runs on the connection's strand.
template <class Socket>
class Connection : public std::enable_shared_from_this<Connection<Socket>> {
  public:
    explicit Connection(std::shared_ptr<Socket> connected)
        : socket(std::move(connected)), peer(peer_of(*socket)), timer_(socket->get_executor()) {}

    /// Puts the phase that begins now under a deadline `seconds` from now; 0 means none.
    void arm_timeout(std::int32_t seconds) {
        if (seconds == 0) {
            deadline_ = no_deadline;
            return;
        }
        deadline_ = clock::now() + std::chrono::seconds(seconds);
        if (!waiting_ || deadline_ < timer_.expiry()) {
            wait_for_deadline();
        }
    }

    /// The phase ended in time.
    void cancel_timeout() { deadline_ = no_deadline; }

    const std::shared_ptr<Socket> socket;
    Peer peer;

  private:
    using clock = boost::asio::steady_timer::clock_type;
    static constexpr clock::time_point no_deadline = clock::time_point::max();

    void wait_for_deadline() {
        // Setting the expiry cancels an earlier wait; its completion then finds a newer
        // generation and does nothing.
        timer_.expires_at(deadline_);
        waiting_ = true;
        timer_.async_wait([self = this->weak_from_this(),
                           generation = ++generation_](const boost::system::error_code&) {
            // Gone: every step of the connection has ended, and nothing is left to time out.
            if (const auto connection = self.lock();
                connection && generation == connection->generation_) {
                connection->on_timer();
            }
        });
    }

    void on_timer() {
        waiting_ = false;
        if (deadline_ == no_deadline) {
            return;
        }
        if (deadline_ > clock::now()) {
            wait_for_deadline();
            return;
        }
        close_at_once(*socket);
    }

    boost::asio::steady_timer timer_;
    clock::time_point deadline_ = no_deadline;
    std::uint64_t generation_ = 0;
    bool waiting_ = false;
};

}  // namespace Vantor::detail
