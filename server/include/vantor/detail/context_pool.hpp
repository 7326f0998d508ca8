#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace Vantor::detail {

/// The I/O contexts that serve connections beside the server's own service, each run by one
/// thread of its own: a connection placed on one has all of its steps run on that thread, so
/// they are serialised without a strand, and no completion queue is shared between threads.
///
/// The contexts live as long as the pool, across runs: a socket made on one may outlive the run
/// that accepted it (a reply still held by a handler), and must not outlive its context.
class ContextPool {
  public:
    using executor_type = boost::asio::io_context::executor_type;

    /// Makes `count` contexts ready for a run (restarting those a previous run stopped), and
    /// keeps each of them running while it has nothing to do, until `stop`.
    void prepare(std::size_t count) {
        while (contexts_.size() < count) {
            // One thread runs each: the context may skip locking its own queue.
            contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        }
        active_ = count;
        guards_.clear();
        for (std::size_t index = 0; index < active_; ++index) {
            if (contexts_[index]->stopped()) {
                contexts_[index]->restart();
            }
            guards_.push_back(boost::asio::make_work_guard(*contexts_[index]));
        }
    }

    /// The contexts of this run.
    std::size_t size() const noexcept { return active_; }
    boost::asio::io_context& operator[](std::size_t index) { return *contexts_[index]; }

    /// Ends the run of every context now, whatever work is still queued on it; that work runs
    /// on the next run, or is destroyed with the pool.
    void stop() noexcept {
        guards_.clear();
        for (std::size_t index = 0; index < active_; ++index) {
            contexts_[index]->stop();
        }
    }

  private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<executor_type>> guards_;
    std::size_t active_ = 0;
};

}  // namespace Vantor::detail
