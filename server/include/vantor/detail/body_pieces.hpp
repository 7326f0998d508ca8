#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/body_reader.hpp>
#include <vantor/request.hpp>

namespace Vantor::detail {

/// What the reader of a streamed body keeps whichever protocol brings the body, and how it
/// answers a read from what the request's buffer holds: one read at a time, a failure before
/// anything else, then what is held (or the end), nothing once the body is no longer read;
/// otherwise the read waits for more.
class BodyPieces : public BodyReader {
  protected:
    /// `piece`: the most a read hands out.
    BodyPieces(std::shared_ptr<Request> request, std::size_t piece)
        : request_(std::move(request)), piece_(std::max<std::size_t>(piece, 1)) {}

    /// Answers `callback` at once when it can; false when it is kept as the read waiting, for
    /// the reader to bring more of the body.
    bool answer(ReadCallback& callback, bool no_longer_read) {
        if (callback_) {
            tell(callback, boost::asio::error::in_progress);
        } else if (failure_) {
            tell(callback, failure_);
        } else if (request_->input_buffer.size() > 0 || complete_) {
            hand_out(callback);
        } else if (no_longer_read) {
            tell(callback, boost::asio::error::operation_aborted);
        } else {
            callback_ = std::move(callback);
            return false;
        }
        return true;
    }

    void tell(const ReadCallback& callback, const boost::system::error_code& error,
              std::string_view piece = {}) noexcept {
        try {
            callback(error, piece);
        } catch (...) {
            callback_failed();
        }
    }

    /// A read's callback threw: as for a handler that throws what nothing can make sense of.
    virtual void callback_failed() noexcept = 0;
    /// A read took `size` bytes out of the buffer.
    virtual void taken(std::size_t /*size*/) {}

    const std::shared_ptr<Request> request_;
    /// The read waiting for its piece.
    ReadCallback callback_;
    boost::system::error_code failure_;
    /// Whether every byte of the body has been received.
    bool complete_ = false;

  private:
    void hand_out(const ReadCallback& callback) {
        auto& buffer = request_->input_buffer;
        const auto data = buffer.data();
        const std::size_t size = std::min(data.size(), piece_);
        tell(callback, {}, {static_cast<const char*>(data.data()), size});
        buffer.consume(size);
        if (size > 0) {
            taken(size);
        }
    }

    const std::size_t piece_;
};

}  // namespace Vantor::detail
