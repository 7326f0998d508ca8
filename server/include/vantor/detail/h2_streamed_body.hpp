#pragma once

// The body of a request that an HTTP/2 stream brings to a streamed route's handler. The stream
// puts what it receives into the request's buffer, and the handler's reads take it from there;
// only what they take is granted back to the client, so the client sends no faster than the
// handler reads, and the stream's window bounds what waits in memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/body_reader.hpp>
#include <vantor/detail/body_pieces.hpp>
#include <vantor/request.hpp>

namespace Vantor::detail {

/// The reader of one stream's body. `Owner`, the stream's connection, is told on its executor:
///   void body_wanted(std::int32_t stream_id);   // a read waits, and nothing is held
///   void body_taken(std::int32_t stream_id, std::size_t size);  // a read took `size` bytes
///   void body_reader_failed(std::int32_t stream_id);  // a read's callback threw
/// and tells the reader, on the same executor, what the stream receives and how it ends.
template <class Owner>
class H2StreamedBody final : public BodyPieces,
                             public std::enable_shared_from_this<H2StreamedBody<Owner>> {
  public:
    H2StreamedBody(std::weak_ptr<Owner> owner, boost::asio::any_io_executor executor,
                   std::int32_t stream_id, std::shared_ptr<Request> request, std::size_t piece)
        : BodyPieces(std::move(request), piece),
          owner_(std::move(owner)),
          executor_(std::move(executor)),
          stream_id_(stream_id) {}

    void read(ReadCallback callback) override { answer_later(std::move(callback)); }

    // The stream's side.

    /// More of the body is in the request's buffer, and with `whole` all of it.
    void received(bool whole) {
        complete_ = complete_ || whole;
        wake();
    }

    /// The handler's reply was released: what is held is still handed out, nothing more is read.
    void replied() {
        replied_ = true;
        wake_later();
    }

    /// The stream is over, or failed, before the body's end: the reads are told `error`.
    void fail(const boost::system::error_code& error) {
        if (!complete_ && !failure_) {
            failure_ = error;
        }
        wake_later();
    }

    bool replied_before_end() const { return replied_ && !complete_; }

  private:
    void wake() {
        if (callback_) {
            next_piece(std::exchange(callback_, nullptr));
        }
    }

    /// Told from a step of the stream's that must not run the handler's code within it.
    void wake_later() {
        if (callback_) {
            answer_later(std::exchange(callback_, nullptr));
        }
    }

    void answer_later(ReadCallback callback) {
        boost::asio::post(
            executor_, [self = this->shared_from_this(), callback = std::move(callback)]() mutable {
                self->next_piece(std::move(callback));
            });
    }

    void next_piece(ReadCallback callback) {
        const auto owner = owner_.lock();
        if (!answer(callback, replied_ || !owner)) {
            owner->body_wanted(stream_id_);
        }
    }

    /// What a read took is granted back to the client.
    void taken(std::size_t size) override {
        if (const auto owner = owner_.lock()) {
            owner->body_taken(stream_id_, size);
        }
    }

    /// As for a handler that throws: its stream is reset.
    void callback_failed() noexcept override {
        try {
            if (const auto owner = owner_.lock()) {
                owner->body_reader_failed(stream_id_);
            }
        } catch (...) {
            // Out of memory: the stream's deadline resets it.
        }
    }

    const std::weak_ptr<Owner> owner_;
    const boost::asio::any_io_executor executor_;
    const std::int32_t stream_id_;
    bool replied_ = false;
};

}  // namespace Vantor::detail
