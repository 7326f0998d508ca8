#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include <vantor/detail/body_budget.hpp>
#include <vantor/detail/connection_phase.hpp>
#include <vantor/detail/connection_registry.hpp>
#include <vantor/detail/peer.hpp>
#include <vantor/detail/reply_queue.hpp>
#include <vantor/detail/request_reader.hpp>
#include <vantor/detail/response_recycler.hpp>
#include <vantor/detail/socket_layer.hpp>
#include <vantor/detail/streamed_body_state.hpp>
#include <vantor/request.hpp>
#include <vantor/response.hpp>

namespace Vantor::detail {

/// What the steps of one connection share: its socket, its peer, the bytes received and not yet
/// given to a request, the deadline of the phase it is in, and whether it waits idle for a next
/// request. Held by every pending operation of the
/// connection; the socket closes when the last of them, and every reply holding the socket,
/// lets go. While it lives it stays on its server's registry, through which a stop finds it.
///
/// The deadline: each step that begins a phase says so with `enter`, and the connection puts
/// the phase under the deadline its configured duration gives (none for a duration of zero),
/// replacing the previous phase's. If a deadline passes first, the socket is shut down and
/// closed, which fails whatever is pending on it. One timer serves every phase: moving a
/// deadline later costs nothing, as the timer, when it wakes, waits again for the deadline then
/// in force. All of this runs on the connection's executor.
template <class Socket>
class Connection : public std::enable_shared_from_this<Connection<Socket>> {
  public:
    Connection(std::shared_ptr<Socket> connected, const PhaseTimeouts& timeouts,
               const ReadLimits& limits)
        : reader(limits),
          socket(std::move(connected)),
          peer(peer_of(*socket)),
          timeouts_(timeouts),
          timer_(socket->get_executor()) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// The connection is in `phase` from now on, under that phase's deadline.
    void enter(Phase phase) {
        phase_ = phase;
        const bool content = phase == Phase::reading_body || phase == Phase::sending_reply;
        const Timeout timeout = content && route_content_ ? *route_content_ : timeouts_.of(phase);
        if (timeout == Timeout::zero()) {
            deadline_ = no_deadline;
            return;
        }
        deadline_ = deadline_after(timeout);
        if (deadline_ == no_deadline) {
            // Further away than the clock reaches: as good as none.
            return;
        }
        if (!waiting_ || deadline_ < timer_.expiry()) {
            wait_for_deadline();
        }
    }

    /// The body and reply deadline of the request being read, when its route sets one of its
    /// own; none for the server's.
    void set_content_timeout(std::optional<Timeout> timeout) { route_content_ = timeout; }

    /// Whether a deadline passed and closed the socket.
    bool timed_out() const { return timed_out_; }

    /// Set to answer a head that began and did not end within its deadline: the deadline then
    /// cancels the read instead of closing the socket, so that a reply still goes out.
    bool answers_late_heads = false;
    /// Whether the head's deadline cut a head short, leaving the socket open for a reply.
    bool head_cut_short() const {
        return timed_out_ && answers_late_heads && phase_ == Phase::waiting_for_head &&
               is_open(*socket);
    }

    /// How many bytes have been received that no request has taken yet.
    std::size_t buffered() const { return reader.buffered(); }

    /// The connection now waits for the head of a request to arrive.
    void await_head() { awaiting_head_ = true; }
    /// Bytes of the awaited head have come (or the wait ended).
    void head_arrived() { awaiting_head_ = false; }

    /// Over TLS a connection begins with its handshake, during which no request can begin.
    void begin_handshake() { handshaking_ = true; }
    /// The handshake has ended, or there was none; tells whether there was one.
    bool end_handshake() { return std::exchange(handshaking_, false); }
    bool handshaking() const { return handshaking_; }

    /// Counts bytes read from the socket, for whichever request they are.
    void count_received(std::size_t count) {
        received_ += count;
        if (wait_stopped_ && count > 0) {
            // The read a stop cancelled had taken them already: their request is served.
            wait_stopped_ = false;
            stop_line_ = std::max(stop_line_, received_);
        }
    }

    /// Whether it is in its handshake, or waits between requests with no byte of the next one
    /// received, neither read nor waiting in the socket.
    bool idle() const {
        if (handshaking_) {
            return true;
        }
        if (!awaiting_head_ || buffered() > 0) {
            return false;
        }
        boost::system::error_code error;
        return SocketLayer<Socket>::unread(*socket, error) == 0 && !error;
    }

    /// A stop has reached the connection: the requests whose first byte has come by now, read or
    /// still waiting in the socket, are the last it serves. Later calls change nothing.
    void note_stop() {
        if (stop_noted_) {
            return;
        }
        stop_noted_ = true;
        boost::system::error_code error;
        const std::size_t unread = SocketLayer<Socket>::unread(*socket, error);
        stop_line_ = received_ + (error ? 0 : unread);
    }

    /// During a stop: whether the next request had begun to arrive when the stop reached the
    /// connection (now, if it had not yet), so that it is served too.
    bool next_request_came_before_stop() {
        note_stop();
        // The next request starts where the bytes held begin in those received. Over TLS the line
        // counts records not yet decrypted by their size on the wire, a little more than they
        // hold: so the bytes must also still be there.
        boost::system::error_code error;
        return received_ - buffered() < stop_line_ &&
               (buffered() > 0 || SocketLayer<Socket>::unread(*socket, error) > 0);
    }

    /// Ends an idle connection for a stop, unreported: at once when no read is under way, or in
    /// its handshake.
    void close_idle() {
        closed_idle_ = true;
        close_at_once(*socket);
    }
    /// Ends the wait for a head for a stop. The read is cancelled rather than cut off: one that
    /// has already taken bytes, which came before the stop, still delivers them (see
    /// `count_received`); one that has not fails, and the socket is then closed, unreported.
    void stop_waiting() {
        wait_stopped_ = true;
        boost::system::error_code ignored;
        lowest_layer(*socket).cancel(ignored);
    }
    bool closed_idle() const { return closed_idle_ || wait_stopped_; }

    /// Reads its requests, and holds the bytes received for them.
    RequestReader reader;

    /// Where the body being read waits for memory, if it does: no read is pending then, so a
    /// deadline that closes the socket ends this wait instead.
    BodyWait body_wait;

    /// The body a streamed route's handler reads, if the request being read has one.
    StreamedBodyState<BasicResponse<Socket>> streamed;

    /// The response and reference-count blocks its next reply reuses.
    ResponseRecycler<BasicResponse<Socket>> responses;
    /// What is to be sent, in request order; after `responses`, whose blocks its handles use.
    ReplyQueue<BasicResponse<Socket>> replies;

    /// Set when another protocol (HTTP/2) has taken the connection over: what a stop does to
    /// it, on its executor, instead of ending its wait for a head.
    std::function<void()> on_stop;

    /// Keeps this connection on its server's registry for as long as it lives.
    typename ConnectionRegistry<Connection>::Entry registration;

    const std::shared_ptr<Socket> socket;
    Peer peer;

  private:
    using clock = boost::asio::steady_timer::clock_type;

    static constexpr clock::time_point no_deadline = clock::time_point::max();

    static clock::time_point deadline_after(Timeout timeout) {
        const auto now = clock::now();
        if (timeout < Timeout::zero()) {
            return now;
        }
        return timeout < no_deadline - now ? now + timeout : no_deadline;
    }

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
        timed_out_ = true;
        if (answers_late_heads && phase_ == Phase::waiting_for_head && buffered() > 0) {
            boost::system::error_code ignored;
            lowest_layer(*socket).cancel(ignored);
            return;
        }
        close_at_once(*socket);
        body_wait.cancel();
    }

    const PhaseTimeouts timeouts_;
    std::optional<Timeout> route_content_;
    boost::asio::steady_timer timer_;
    clock::time_point deadline_ = no_deadline;
    Phase phase_ = Phase::none;
    std::uint64_t generation_ = 0;
    bool waiting_ = false;
    bool awaiting_head_ = false;
    bool handshaking_ = false;
    /// Bytes read from the socket so far, and how many of them a stop lets the connection
    /// serve requests from.
    std::uint64_t received_ = 0;
    std::uint64_t stop_line_ = 0;
    bool stop_noted_ = false;
    bool closed_idle_ = false;
    bool wait_stopped_ = false;
    bool timed_out_ = false;
};

}  // namespace Vantor::detail
