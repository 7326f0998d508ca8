#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <boost/asio/buffer.hpp>

namespace Vantor::detail {

/// A dynamic buffer (Asio's first form, which Beast's reads take) over a std::string, so that a
/// WebSocket message is read straight into the string its handler gets. Unlike Asio's string
/// buffer it writes over the bytes the string holds already, and grows it at most once per
/// doubling: Beast asks for room many times per message, and resizing each time would zero
/// bytes again and again, where a string of the last message's size needs no resizing at all.
/// `finish` gives the string its message's size.
class WebSocketMessageBuffer {
  public:
    using const_buffers_type = boost::asio::const_buffer;
    using mutable_buffers_type = boost::asio::mutable_buffer;

    /// Reads into `storage`, whose bytes are written over.
    explicit WebSocketMessageBuffer(std::string& storage) : storage_(storage) {}

    std::size_t size() const noexcept { return size_; }
    /// Small until room is first asked for: Beast sizes its first room by it, and a connection
    /// waiting for its next message then holds little. Once a frame's header is read, Beast
    /// asks for the rest of the frame at once.
    std::size_t max_size() const noexcept {
        return prepared_ ? storage_.max_size() : size_ + first_room;
    }
    std::size_t capacity() const noexcept { return storage_.capacity(); }

    const_buffers_type data() const noexcept { return {storage_.data(), size_}; }

    mutable_buffers_type prepare(std::size_t count) {
        if (count > max_size() - size_) {
            throw std::length_error("WebSocket message buffer overflow");
        }
        if (storage_.size() < size_ + count) {
            storage_.resize(std::max(size_ + count, std::min(max_size(), 2 * storage_.size())));
        }
        prepared_ = true;
        return {&storage_[size_], count};
    }

    void commit(std::size_t count) noexcept { size_ += std::min(count, storage_.size() - size_); }

    void consume(std::size_t count) {
        count = std::min(count, size_);
        storage_.erase(0, count);
        size_ -= count;
    }

    /// The message read, as the string's whole contents.
    void finish() { storage_.resize(size_); }

  private:
    static constexpr std::size_t first_room = 256;

    std::string& storage_;
    std::size_t size_ = 0;
    bool prepared_ = false;
};

}  // namespace Vantor::detail
