#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/thread_cache.hpp>
#include <vantor/request.hpp>

namespace Vantor::detail {

/// What the writer does with one entry of a connection's reply queue.
enum class ReplyStep {
    /// A `send`: the bytes the response holds now, then its callback.
    bytes,
    /// A `send_file`: the bytes the response holds now and a range of a file, then its callback.
    file,
    /// A released response: the rest of its reply; then the connection carries the next
    /// request, unless the reader went on already, or ends.
    reply,
    /// The interim "100 Continue", then the step that reads the body.
    interim,
    /// A step of the connection's own (a close, a read) that waits for the replies before it.
    then,
};

/// Whether the writer sends an item of this step as bytes, side by side with its neighbours.
constexpr bool is_bytes(ReplyStep step) {
    return step == ReplyStep::bytes || step == ReplyStep::reply || step == ReplyStep::interim;
}

/// A byte range of an open file.
struct FileRange {
    int descriptor = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

/// One entry of the queue.
template <class Response>
struct ReplyItem {
    ReplyStep step = ReplyStep::then;
    std::shared_ptr<Response> response;
    /// The request a reply answers, told of its failure.
    std::shared_ptr<Request> request;
    /// Told the outcome: a send's callback, or the connection's own step.
    std::function<void(const boost::system::error_code&)> done;
    /// The file range of a `file` step.
    FileRange file;
    /// Of a reply: whether the reader waits for it before it reads on. A reply whose next
    /// request is at hand already lets the reader go on, and leaves with the replies after it.
    bool reader_waits = true;
    /// Bytes of it handed to the write under way.
    std::size_t sending = 0;
};

/// The connection's replies, in the order of their requests, and the one writer's place in
/// them. Runs on the connection's executor. At its front are the items the writer has taken:
/// those of the write under way, or those whose write has ended and are being settled in turn.
/// A write may begin while earlier items are settled (a settled reply may serve the next
/// request at once); it takes the items behind them.
template <class Response>
class ReplyQueue {
  public:
    using Item = ReplyItem<Response>;

    ReplyQueue() = default;
    ReplyQueue(const ReplyQueue&) = delete;
    ReplyQueue& operator=(const ReplyQueue&) = delete;
    ~ReplyQueue() {
        items_.clear();
        give_back_storage();
    }

    void push(Item item) {
        take_storage();
        items_.push_back(std::move(item));
    }
    /// Adds an item of `step` behind those queued, to be filled in before anything else is.
    Item& add(ReplyStep step) {
        take_storage();
        auto& item = items_.emplace_back();
        item.step = step;
        return item;
    }

    /// Whether a write (or a file transfer) is under way.
    bool writing() const { return in_write_ > 0; }
    /// Whether anything is queued or being written: a step of the connection's own then waits.
    bool busy() const { return !items_.empty(); }
    /// How many items wait for the writer.
    std::size_t waiting() const { return items_.size() - taken_; }
    /// Whether the first waiting item is the next to run after everything before it settled.
    bool settled_before() const { return taken_ == 0; }
    Item& waiting_at(std::size_t index) { return items_[taken_ + index]; }

    /// The writer takes the first `count` waiting items into the write it begins.
    void begin_write(std::size_t count) {
        in_write_ = count;
        taken_ += count;
    }
    /// The write ended; returns how many items it had, which `take_front` then gives out.
    std::size_t end_write() { return std::exchange(in_write_, 0); }
    Item take_front() {
        Item item = std::move(items_.front());
        items_.erase(items_.begin());
        --taken_;
        if (items_.empty()) {
            give_back_storage();
        }
        return item;
    }
    /// Removes the first waiting item, which is one of the connection's own steps.
    Item take_waiting() {
        ++taken_;
        return take_front();
    }

    /// How many replies wait, and the bytes they hold.
    std::size_t replies_waiting(std::size_t& bytes) const {
        std::size_t count = 0;
        bytes = 0;
        for (std::size_t index = taken_; index < items_.size(); ++index) {
            if (items_[index].step == ReplyStep::reply) {
                ++count;
                bytes += items_[index].response->buffer.size();
            }
        }
        return count;
    }

    /// Set once a reply's failure has been told: nothing after it is.
    bool failure_told = false;

  private:
    // The storage of an empty queue goes back to its thread's cache, for whichever connection
    // queues next, so that a connection waiting between requests holds none.
    using Storage = std::vector<Item>;
    using StorageCache = ThreadCache<Storage, 8>;
    static constexpr std::size_t largest_kept = 16;

    void take_storage() noexcept {
        if (items_.capacity() == 0) {
            items_ = StorageCache::take();
        }
    }
    void give_back_storage() noexcept {
        if (items_.capacity() != 0 && items_.capacity() <= largest_kept) {
            StorageCache::give(std::move(items_));
        }
        items_ = Storage();
    }

    Storage items_;
    std::size_t taken_ = 0;
    std::size_t in_write_ = 0;
};

}  // namespace Vantor::detail
