#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace Vantor::detail {

/// A first-in first-out queue whose storage exists only while it holds something: an empty
/// deque still holds most of a kilobyte, which every idle connection would keep. Its items
/// stay where they are while others come and go, so that the one being written may be.
template <class Item>
class WriteQueue {
  public:
    bool empty() const noexcept { return !items_; }
    std::size_t size() const noexcept { return items_ ? items_->size() : 0; }

    Item& front() noexcept { return items_->front(); }
    Item& back() noexcept { return items_->back(); }

    void push_back(Item item) {
        if (!items_) {
            items_ = std::make_unique<std::deque<Item>>();
        }
        items_->push_back(std::move(item));
    }

    void pop_front() {
        items_->pop_front();
        release_if_empty();
    }

    void pop_back() {
        items_->pop_back();
        release_if_empty();
    }

  private:
    void release_if_empty() {
        if (items_->empty()) {
            items_.reset();
        }
    }

    std::unique_ptr<std::deque<Item>> items_;
};

}  // namespace Vantor::detail
