#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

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
        if (!items_) {
            items_ = std::make_unique<std::deque<Item>>();
        }
        items_->push_back(std::move(item));
        return !std::exchange(wake_posted_, true);
    }

    /// Calls `each(item)` for every item put so far, in order. On the executor only: `woken`
    /// from the wake-up that `put` asked for, false from a step that runs there anyway and must
    /// have what was handed over before its own item (the wake-up then finds less, or nothing).
    template <class Each>
    void take(bool woken, Each&& each) {
        std::unique_ptr<std::deque<Item>> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken = std::move(items_);
            wake_posted_ = wake_posted_ && !woken;
        }
        // Each item's storage goes as it is taken, so that it is held once, not twice.
        for (; taken && !taken->empty(); taken->pop_front()) {
            each(std::move(taken->front()));
        }
    }

  private:
    std::mutex mutex_;
    /// Made when an item comes to an empty box, and taken whole: an idle connection holds none.
    std::unique_ptr<std::deque<Item>> items_;
    bool wake_posted_ = false;
};

}  // namespace Vantor::detail
