#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace Vantor::detail {

class BodyBudget;

/// What one request's body holds of its server's budget: the capacity of the request's buffer,
/// from the body's first growth until the request is freed. Its connection's steps change it
/// while the body is read; whoever lets go of the request last gives it back. The budget's
/// lock orders the two.
class BodyAllowance {
  public:
    BodyAllowance() = default;
    BodyAllowance(const BodyAllowance&) = delete;
    BodyAllowance& operator=(const BodyAllowance&) = delete;
    ~BodyAllowance() { release(); }

    /// Gives back everything it holds, and forgets its budget and its place in the queue.
    void release() noexcept;

  private:
    friend class BodyBudget;

    // Weak: a waiting body's step holds its request, so a strong handle here would keep the
    // budget, its queue and that step alive in a ring. A request that outlives its server's
    // budget has nothing left to give back.
    std::weak_ptr<BodyBudget> budget_;
    std::size_t held_ = 0;
    // When the body first asked, from 1 on: the older body is given memory first.
    std::uint64_t age_ = 0;
};

/// A body's place in the queue for memory, kept by its connection: a deadline or a stop that
/// closes the connection ends the wait too, as it fails a pending read.
class BodyWait {
  public:
    BodyWait() = default;

    /// Ends the wait, if the body still waits: it resumes with operation_aborted.
    void cancel() noexcept;

  private:
    friend class BodyBudget;
    BodyWait(std::weak_ptr<BodyBudget> budget, std::uint64_t age)
        : budget_(std::move(budget)), age_(age) {}

    std::weak_ptr<BodyBudget> budget_;
    std::uint64_t age_ = 0;
};

/// The memory that request bodies hold across one server, against one limit. A body asks
/// before its buffer grows; when the growth does not fit, it waits, and its connection reads
/// nothing meanwhile, so that TCP holds the client back. Bodies are given memory oldest first,
/// so that one asking for much is not starved by many asking for little.
///
/// Waiting never deadlocks: when every byte held belongs to a body that waits, nothing would
/// ever be given back, so the oldest of them goes on beyond the limit. Memory thus stays
/// within the limit plus one body (the largest a request may have), and only when the bodies
/// under way hold all of it; a body larger than the limit goes through once nothing else holds
/// memory. Bytes held by requests that handlers keep are not waiting: bodies wait for them.
///
/// Safe from any thread. A waiting body resumes on its connection's executor.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
  public:
    /// Told how a wait ended: an empty error once the memory is held.
    using Resume = std::function<void(const boost::system::error_code&)>;

    /// `limit` bytes in all; more than 0.
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}

    /// Makes `allowance` hold `bytes` in all, if they fit now and no older body waits; false
    /// leaves it as it was.
    bool try_hold(BodyAllowance& allowance, std::size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        join(allowance);
        if (bytes <= allowance.held_) {
            return true;
        }
        const std::size_t more = bytes - allowance.held_;
        if ((!waiters_.empty() && waiters_.begin()->first < allowance.age_) || !fits(more)) {
            return false;
        }
        held_ += more;
        allowance.held_ = bytes;
        return true;
    }

    /// Queues `allowance` to hold `bytes` in all; `resume` runs on `executor` once it does.
    /// The returned wait ends it early.
    BodyWait wait_to_hold(BodyAllowance& allowance, std::size_t bytes,
                          boost::asio::any_io_executor executor, Resume resume) {
        std::vector<Waiter> granted;
        std::uint64_t age = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            join(allowance);
            age = allowance.age_;
            waiters_.emplace(age,
                             Waiter{&allowance, bytes, std::move(executor), std::move(resume)});
            waiting_held_ += allowance.held_;
            grant_waiters(granted);
        }
        resume_all(granted, {});
        return BodyWait(weak_from_this(), age);
    }

    /// Sets what `allowance` holds to `bytes`, what its buffer really holds after a growth:
    /// taken whatever the limit, or given back.
    void settle(BodyAllowance& allowance, std::size_t bytes) {
        std::vector<Waiter> granted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            join(allowance);
            held_ = held_ - allowance.held_ + bytes;
            const bool gave_back = bytes < allowance.held_;
            allowance.held_ = bytes;
            if (gave_back) {
                grant_waiters(granted);
            }
        }
        resume_all(granted, {});
    }

    /// Bytes held in all.
    std::size_t held() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

  private:
    friend class BodyAllowance;
    friend class BodyWait;

    struct Waiter {
        BodyAllowance* allowance;
        std::size_t bytes;
        boost::asio::any_io_executor executor;
        Resume resume;
    };

    void join(BodyAllowance& allowance) {
        if (allowance.age_ == 0) {
            allowance.age_ = ++ages_;
            allowance.budget_ = weak_from_this();
        }
    }

    bool fits(std::size_t more) const { return held_ <= limit_ && more <= limit_ - held_; }

    // Takes the waiters whose memory is there now, oldest first, out of the queue into
    // `granted`. Called under the lock.
    void grant_waiters(std::vector<Waiter>& granted) {
        while (!waiters_.empty()) {
            auto first = waiters_.begin();
            auto& waiter = first->second;
            auto& allowance = *waiter.allowance;
            const std::size_t more = waiter.bytes - allowance.held_;
            const bool all_held_by_waiters = held_ == waiting_held_;
            if (!fits(more) && !all_held_by_waiters) {
                return;
            }
            granted.push_back(std::move(waiter));
            waiting_held_ -= allowance.held_;
            held_ += more;
            allowance.held_ = granted.back().bytes;
            waiters_.erase(first);
        }
    }

    void cancel(std::uint64_t age) noexcept {
        std::vector<Waiter> cancelled;
        std::vector<Waiter> granted;
        try {
            cancelled.reserve(1);
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = waiters_.find(age);
            if (found == waiters_.end()) {
                return;  // Given its memory already: its step is on its way.
            }
            waiting_held_ -= found->second.allowance->held_;
            cancelled.push_back(std::move(found->second));
            waiters_.erase(found);
            // It may have blocked younger bodies whose memory is there.
            grant_waiters(granted);
        } catch (...) {
            // Out of memory for the lists: what is granted already is resumed below; the rest
            // are granted at the next release.
        }
        resume_all(cancelled, boost::asio::error::operation_aborted);
        resume_all(granted, {});
    }

    // Outside the lock: a step that is let go of may free its request, which gives memory back.
    static void resume_all(std::vector<Waiter>& waiters, const boost::system::error_code& error) {
        for (auto& waiter : waiters) {
            try {
                boost::asio::post(waiter.executor,
                                  [resume = std::move(waiter.resume), error] { resume(error); });
            } catch (...) {
                // Out of memory: the body's deadline ends its connection.
            }
        }
    }

    void give_back(BodyAllowance& allowance) noexcept {
        std::vector<Waiter> granted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ -= allowance.held_;
            allowance.held_ = 0;
            try {
                grant_waiters(granted);
            } catch (...) {
                // Out of memory for the list: the waiters are granted at the next release.
            }
        }
        resume_all(granted, {});
    }

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    // Of `held_`, what the bodies in `waiters_` hold.
    std::size_t waiting_held_ = 0;
    std::uint64_t ages_ = 0;
    std::map<std::uint64_t, Waiter> waiters_;
};

inline void BodyAllowance::release() noexcept {
    if (held_ != 0) {
        if (const auto budget = budget_.lock()) {
            budget->give_back(*this);
        }
    }
    held_ = 0;
    age_ = 0;
    budget_.reset();
}

inline void BodyWait::cancel() noexcept {
    if (const auto budget = budget_.lock()) {
        budget->cancel(age_);
    }
}

}  // namespace Vantor::detail
