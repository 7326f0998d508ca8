#pragma once

// Serving and stopping: a run of `start` begins, a stop ends accepting and lets the requests
// under way finish, and the run ends when the last connection is gone or the grace runs out.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace Vantor {

template <class Socket>
void ServerBase<Socket>::begin_serving() {
    if (config.raise_file_limit) {
        detail::raise_file_limit();
    }
    body_budget_ = config.max_body_memory == 0
                       ? nullptr
                       : std::make_shared<detail::BodyBudget>(config.max_body_memory);
    hold_streamed_routes();
    std::lock_guard<std::mutex> lock(run_mutex_);
    ++run_;
    run_state_ = RunState::serving;
    stopping_ = false;
    // A fresh list: connections a previous run left to their holders are no concern of this one.
    connections_ = std::make_shared<Registry>();
    accept_pause_ = std::make_unique<boost::asio::steady_timer>(acceptor->get_executor());
    stop_deadline_ = std::make_unique<boost::asio::steady_timer>(acceptor->get_executor());
}

template <class Socket>
void ServerBase<Socket>::end_serving() {
    std::lock_guard<std::mutex> lock(run_mutex_);
    run_state_ = RunState::idle;
}

template <class Socket>
void ServerBase<Socket>::stop() {
    std::lock_guard<std::mutex> lock(run_mutex_);
    if (run_state_ != RunState::serving) {
        return;
    }
    run_state_ = RunState::stopping;
    // Set before the registry is read, so that a connection either is listed there or finds
    // the server stopping when it next looks.
    stopping_ = true;
    boost::asio::post(acceptor->get_executor(), [this, run = run_] { stop_accepting(run); });
}

template <class Socket>
bool ServerBase<Socket>::stops(std::uint64_t run) {
    // A run that ended by other means (the service stopped by hand) may leave steps of its stop
    // queued for the next run, which they must not touch.
    std::lock_guard<std::mutex> lock(run_mutex_);
    return run == run_ && run_state_ == RunState::stopping;
}

template <class Socket>
void ServerBase<Socket>::stop_accepting(std::uint64_t run) {
    if (!stops(run)) {
        return;
    }
    boost::system::error_code ignored;
    acceptor->close(ignored);
    accept_pause_->cancel();

    const auto grace = detail::timeout_from_seconds(config.stop_timeout);
    if (grace != detail::Timeout::zero()) {
        stop_deadline_->expires_after(grace);
        stop_deadline_->async_wait(
            [this, run](const boost::system::error_code& error) { close_remaining(run, error); });
    }

    // Each WebSocket is sent 1001; its connection stays listed until the close handshake ends.
    close_websockets_for_stop(*websockets.registry_, websocket_stop_grace());
    for (const auto& connection : connections_->snapshot()) {
        boost::asio::dispatch(connection->socket->get_executor(), [connection] {
            connection->note_stop();
            if (connection->on_stop) {
                connection->on_stop();  // a protocol of its own, which stops in its own way
            } else if (connection->handshaking()) {
                connection->close_idle();
            } else if (connection->idle()) {
                connection->stop_waiting();
            }
        });
    }
    // The others serve the requests that had begun to arrive, and close after the last reply
    // (finish_reply); the last connection to go tells.
    // It may be a thread of a handler's, which must hold no strand after the post: the run may
    // end, and the service go, before that thread lets go of it.
    // Until then the service has work, though the listener is closed and no timer is set: its
    // run, and `start`, must not end while the connections on the pool's contexts still close.
    connections_->notify_when_empty([this, run, work = boost::asio::make_work_guard(*io_service)] {
        boost::asio::post(*io_service, [this, run] { finish_stop(run); });
    });
}

template <class Socket>
void ServerBase<Socket>::close_remaining(std::uint64_t run,
                                         const boost::system::error_code& error) {
    if (error || !stops(run)) {
        return;  // Cancelled: every connection went in time.
    }
    // The run ends once each close has been done on its connection's executor, and the service
    // has work until then: the last of them tells. Counted as they run, not as their handlers
    // go, so that none left queued by a run ended otherwise reaches the server as it goes.
    const auto connections = connections_->snapshot();
    const auto left = std::make_shared<std::atomic<std::size_t>>(connections.size() + 1);
    const auto closed_one = [this, run, left, work = boost::asio::make_work_guard(*io_service)] {
        if (left->fetch_sub(1) == 1) {
            try {
                boost::asio::post(*io_service, [this, run] { finish_stop(run); });
            } catch (...) {
                // Out of memory: the server cannot end this run.
            }
        }
    };
    for (const auto& connection : connections) {
        boost::asio::dispatch(connection->socket->get_executor(), [connection, closed_one] {
            detail::close_at_once(*connection->socket);
            connection->body_wait.cancel();
            // After what the close completes with, so that its end is reported (a WebSocket's
            // on_close) before the run ends.
            boost::asio::post(connection->socket->get_executor(), closed_one);
        });
    }
    closed_one();
}

template <class Socket>
void ServerBase<Socket>::finish_stop(std::uint64_t run) {
    {
        std::lock_guard<std::mutex> lock(run_mutex_);
        // Both the last connection and the deadline may ask; the first ends the run.
        if (run != run_ || run_state_ != RunState::stopping) {
            return;
        }
        run_state_ = RunState::stopped;
    }
    stop_deadline_->cancel();
    connections_->notify_when_empty(nullptr);
    // Other work on the service (a signal set, another server) would keep `start` from
    // returning; the next `start` restarts the service.
    io_service->stop();
}

}  // namespace Vantor
