#pragma once

// Start-up, the accept loop, and how a connection ends: refused, dropped, or closed, and how
// its failures are reported and contained.

#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/error.hpp>

namespace Vantor {

namespace detail {

/// Accepting fails for these until descriptors or memory free up; retrying at once only spins.
inline bool is_resource_shortage(const boost::system::error_code& error) {
    using boost::system::errc::errc_t;
    return error == errc_t::too_many_files_open || error == errc_t::too_many_files_open_in_system ||
           error == errc_t::no_buffer_space || error == errc_t::not_enough_memory;
}

/// How long the accept loop rests after such a failure: short enough to serve a waiting
/// backlog soon after descriptors free, long enough to cost nothing meanwhile.
constexpr std::chrono::milliseconds accept_pause_time(100);

/// Raises the soft limit of open descriptors to the hard one. A failure leaves the limit as it
/// was, which is still a working (if smaller) server.
inline void raise_file_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace detail

template <class Socket>
void ServerBase<Socket>::start() {
    if (!io_service) {
        // Run by the thread calling start alone, which lets the context skip some locking.
        io_service = std::make_shared<boost::asio::io_context>(1);
        own_service_ = io_service;
    }
    if (io_service->stopped()) {
        io_service->restart();
    }

    listen_or_adopt();
    // One thread runs everything on the service. With more, each runs a context of the pool,
    // which serves its share of the connections, and the calling thread runs the service: the
    // listener, the stop and work of the caller's own, which then never waits for a handler.
    const std::uint64_t threads = config.worker_threads;
    pool_.prepare(threads > 1 ? static_cast<std::size_t>(threads) : 0);
    service_has_one_thread_ = threads > 0 && own_service_.lock() == io_service;
    next_context_ = 0;
    begin_serving();
    accept();

    workers.clear();
    for (std::size_t index = 0; index < pool_.size(); ++index) {
        workers.emplace_back([&context = pool_[index]] { run_service(context); });
    }
    if (threads > 0) {
        run_service(*io_service);
    }
    // The service's run ended (the stop's last step stops it): so does every other thread's.
    pool_.stop();
    for (auto& worker : workers) {
        worker.join();
    }
    // Connections that outlive the run must not resume its accept loop.
    connections_->notify_when_fewer(0, nullptr);
    end_serving();
}

template <class Socket>
void ServerBase<Socket>::accept() {
    // The socket's executor runs every step of the connection, its timer expiries included, one
    // at a time.
    auto socket = socket_maker(connection_executor());
    acceptor->async_accept(
        detail::lowest_layer(*socket),
        [this, socket](const boost::system::error_code& error) { on_accept(socket, error); });
}

template <class Socket>
boost::asio::any_io_executor ServerBase<Socket>::connection_executor() {
    if (pool_.size() > 0) {
        auto& context = pool_[next_context_];
        next_context_ = (next_context_ + 1) % pool_.size();
        return context.get_executor();
    }
    // Threads of the caller's own may also run a service the caller set: the steps of one
    // connection could then run on any of them, and a strand serialises them.
    if (service_has_one_thread_) {
        return io_service->get_executor();
    }
    return boost::asio::make_strand(*io_service);
}

template <class Socket>
void ServerBase<Socket>::run_service(boost::asio::io_context& context) {
    // sendfile may raise SIGPIPE: a thread that sends files holds it back while it serves,
    // rather than each transfer around its own system call.
    std::optional<detail::PipeSignalHold> pipe_signal;
    if constexpr (detail::sends_files_directly<Socket>) {
        pipe_signal.emplace();
    }
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            // Every step of the framework contains its own failures; this catches what work
            // posted by others lets escape, so that no service thread dies of it.
        }
    }
}

template <class Socket>
void ServerBase<Socket>::on_accept(const std::shared_ptr<Socket>& socket,
                                   const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted && stopping()) {
        return;  // The stop closed the acceptor: nothing failed.
    }
    if (detail::is_resource_shortage(error)) {
        pause_accepting(socket, error);
        return;
    }
    // Counted from now, so that the limit on connections holds before this one is listed.
    std::shared_ptr<void> place;
    if (!error && config.max_connections != 0) {
        place = connections_->hold_place();
    }
    // Keep exactly one accept pending, whatever happened to this one.
    if (error != boost::asio::error::operation_aborted) {
        accept_next();
    }
    boost::system::error_code failure = error;
    if (!failure) {
        detail::set_no_delay(*socket, failure);
    }
    if (failure) {
        if (error_hook) {
            report(std::make_shared<Request>(*socket), failure);
        }
        return;
    }
    // From here on the connection's steps run on the socket's executor: a context of one
    // thread, or a strand.
    boost::asio::dispatch(socket->get_executor(), [this, socket, place = std::move(place)] {
        guarded(*socket, nullptr, [&] { read_request(socket); });
    });
}

template <class Socket>
void ServerBase<Socket>::accept_next() {
    const std::size_t limit = config.max_connections;
    if (limit == 0 || connections_->count() < limit) {
        accept();
        return;
    }
    // At the limit: the next connection waits in the listen queue until one goes. The wait is
    // the pause timer's, so that the service has work meanwhile and a stop ends the wait as it
    // ends a pause; the connection that goes cancels it, on the listener's strand.
    std::uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(run_mutex_);
        run = run_;
    }
    accept_pause_->expires_at(boost::asio::steady_timer::time_point::max());
    accept_pause_->async_wait([this, run](const boost::system::error_code&) {
        if (serves(run)) {
            accept();
        }
    });
    connections_->notify_when_fewer(limit, [this, run] {
        boost::asio::post(acceptor->get_executor(), [this, run] {
            if (serves(run)) {
                accept_pause_->cancel();
            }
        });
    });
}

template <class Socket>
bool ServerBase<Socket>::serves(std::uint64_t run) {
    std::lock_guard<std::mutex> lock(run_mutex_);
    return run == run_ && run_state_ == RunState::serving;
}

template <class Socket>
void ServerBase<Socket>::pause_accepting(const std::shared_ptr<Socket>& socket,
                                         const boost::system::error_code& error) {
    // Once per pause: while the shortage lasts, about ten reports a second.
    if (error_hook) {
        report(std::make_shared<Request>(*socket), error);
    }
    accept_pause_->expires_after(detail::accept_pause_time);
    accept_pause_->async_wait([this](const boost::system::error_code& cancelled) {
        // A stop cancels the pause, or comes just after it ended: accepting is over then.
        if (!cancelled && !stopping()) {
            accept();
        }
    });
}

template <class Socket>
void ServerBase<Socket>::report(const std::shared_ptr<Request>& request,
                                const boost::system::error_code& error) noexcept {
    if (!error_hook) {
        return;
    }
    try {
        error_hook(request, error);
    } catch (...) {
        // A failing hook must not take the connection's step, or the server, with it.
    }
}

template <class Socket>
void ServerBase<Socket>::refuse(const std::shared_ptr<Connection>& connection,
                                std::shared_ptr<Request> request, detail::ReadOutcome refusal) {
    // The replies queued before it still go out; then the connection ends.
    after_replies(connection, [this, connection, request = std::move(request), refusal] {
        if (refusal == detail::ReadOutcome::too_large) {
            // The rest of what it sends is not read: the client learns at once.
            detail::close_at_once(*connection->socket);
            report(request, detail::reported_code(Error::too_large));
            return;
        }
        close_gracefully(connection);
        if (refusal == detail::ReadOutcome::malformed) {
            report(request, detail::reported_code(Error::bad_request));
        }
    });
}

template <class Socket>
void ServerBase<Socket>::drop(Socket& socket, const std::shared_ptr<Request>& request) noexcept {
    detail::close_at_once(socket);
    if (request) {
        report(request, detail::reported_code(Error::unknown_exception));
    }
}

template <class Socket>
void ServerBase<Socket>::close_gracefully(const std::shared_ptr<Connection>& connection) {
    if (connection->streamed.read_pending) {
        // A streamed body's read is on the socket: the close follows it.
        connection->streamed.close_after_read = true;
        return;
    }
    detail::SocketLayer<Socket>::close_gracefully(connection);
}

template <class Socket>
template <class Step>
void ServerBase<Socket>::guarded(Socket& socket, const std::shared_ptr<Request>& request,
                                 Step&& step) noexcept {
    try {
        step();
    } catch (...) {
        // Whatever a step throws (out of memory, a regular-expression error, a hook's own
        // exception) ends this connection only.
        drop(socket, request);
    }
}

}  // namespace Vantor
