#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace Vantor::detail {

/// What other threads hand to one connection, taken on its executor in the order handed over.
/// At most one wake-up of the executor is outstanding at a time: `put` tells the caller that
/// finds the box without one to post it, and that wake-up takes everything handed over until it
/// runs. A flood of sends thus costs the executor one handler, not one per message, and a
/// stop's handlers and timers never wait behind millions of them.
template <class Item>
class WebSocketOutbox {
  public:
    /// Adds `item` after those put before it; true when the caller must post the wake-up that
    /// calls `take(true, ...)`.
    bool put(Item item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(item));
        return !std::exchange(wake_posted_, true);
    }

    /// Calls `each(item)` for every item put so far, in order. On the executor only: `woken`
    /// from the wake-up that `put` asked for, false from a step that runs there anyway and must
    /// have what was handed over before its own item (the wake-up then finds less, or nothing).
    template <class Each>
    void take(bool woken, Each&& each) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (items_.empty() && !woken) {
                return;
            }
            items_.swap(taken_);
            wake_posted_ = wake_posted_ && !woken;
        }
        for (auto& item : taken_) {
            each(std::move(item));
        }
        taken_.clear();
        // A burst's storage is not kept by a connection that goes quiet after it.
        if (taken_.capacity() > kept_capacity) {
            taken_ = std::vector<Item>();
        }
    }

  private:
    static constexpr std::size_t kept_capacity = 16;

    std::mutex mutex_;
    std::vector<Item> items_;
    bool wake_posted_ = false;
    /// The executor's: what the last `take` took, its storage reused by the next `put`s.
    std::vector<Item> taken_;
};

}  // namespace Vantor::detail
