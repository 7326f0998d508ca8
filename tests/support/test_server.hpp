#pragma once

// An in-process server on 127.0.0.1 and a port the system chooses, run on threads of its own,
// with a recorder for everything it reports to its error hook.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/server.hpp>

namespace vantor_test {

/// Every error_hook call, in order, safe to read from the test thread.
class ErrorLog {
  public:
    void record(const boost::system::error_code& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(error);
        changed_.notify_all();
    }

    /// Waits until at least `count` errors have arrived or `timeout` passes; returns them all.
    std::vector<boost::system::error_code> wait_for(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return errors_.size() >= count; });
        return errors_;
    }

    std::vector<boost::system::error_code> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<boost::system::error_code> errors_;
};

/// Configure `server` (routes, hooks, config) first, then call `start`.
template <class ServerType>
class BasicTestServer {
  public:
    template <class... Arguments>
    explicit BasicTestServer(Arguments&&... arguments)
        : server(std::forward<Arguments>(arguments)...) {
        server.config.port = 0;
        server.config.bind_address = "127.0.0.1";
    }

    ~BasicTestServer() { stop(); }

    /// Records every error_hook call in `errors` (replacing any hook set before).
    void record_errors() {
        server.error_hook = [this](std::shared_ptr<Vantor::Request>,
                                   const boost::system::error_code& error) {
            errors.record(error);
        };
    }

    /// Starts the server on a thread of its own and returns once it accepts connections.
    void start() {
        // A service set by the test already is kept: a listener handed over is made on it.
        if (!server.io_service) {
            server.io_service = std::make_shared<boost::asio::io_context>();
        }
        std::promise<unsigned short> bound;
        auto ready = bound.get_future();
        // Runs once the service runs, after start has bound and listened.
        boost::asio::post(*server.io_service, [&] { bound.set_value(listening_port()); });
        returned_ = false;
        runner_ = std::thread([this] {
            try {
                server.start();
            } catch (...) {
                failure_ = std::current_exception();
            }
            returned_ = true;
        });
        if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            stop();
            throw std::runtime_error("test server did not start");
        }
        port_ = ready.get();
    }

    /// Stops the server as a user would, and waits until `start` has returned.
    void stop() {
        if (runner_.joinable()) {
            server.stop();
            runner_.join();
        }
    }

    /// The TCP port listened on; 0 for a server of another kind.
    unsigned short port() const { return port_; }

    /// Whether the last `start` has returned, waiting up to `timeout` for it.
    bool start_returned(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!returned_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return returned_;
    }

    ServerType server;
    ErrorLog errors;

  private:
    unsigned short listening_port() const {
        if constexpr (std::is_same_v<typename ServerType::acceptor_type,
                                     boost::asio::ip::tcp::acceptor>) {
            return server.acceptor->local_endpoint().port();
        } else {
            return 0;
        }
    }

    std::thread runner_;
    std::exception_ptr failure_;
    std::atomic<bool> returned_{false};
    unsigned short port_ = 0;
};

using TestServer = BasicTestServer<Vantor::Server>;

}  // namespace vantor_test
