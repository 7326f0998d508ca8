#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vantor/detail/chunked_decoder.hpp>
#include <vantor/detail/reply_head_reader.hpp>

namespace Vantor::detail {

/// Reads the bytes a handler writes for one reply, as it writes them, and tells a sink what an
/// HTTP/2 stream sends for them: 1xx heads, the final head, the body's data (chunked bodies
/// decoded, the trailer fields dropped), and the end. The sink has
///   void informational(int status);
///   void head(const ReplyHead& head, bool has_body);
///   void data(const char* data, std::size_t size);  // pieces of the bytes fed, not copied
///   void data(std::string&& bytes);                 // a whole buffer, for feed_owned
///   void end();                                      // after a head with a body
/// A reply that is not valid HTTP/1.1, that goes on after its end, or that ends before its
/// body does, is refused: feed or finish returns false, and the stream is to be reset. The one
/// exception is the reply to HEAD: a handler that writes the body it would send for GET has it
/// dropped, as HEAD has none (RFC 9110, 9.3.2), and its stream ends with the head.
class H2ReplyStream {
  public:
    /// `to_head_request`: the reply answers HEAD, so it has no body. `max_head`: the most
    /// bytes a head may take before it is refused.
    H2ReplyStream(bool to_head_request, std::size_t max_head)
        : to_head_request_(to_head_request), max_head_(max_head) {}

    /// Takes the next bytes the handler wrote.
    template <class Sink>
    bool feed(std::string_view bytes, Sink& sink) {
        while (!bytes.empty() && state_ != State::refused) {
            switch (state_) {
                case State::head:
                    bytes = read_head(bytes, sink);
                    break;
                case State::length: {
                    const std::size_t size = remaining_ < bytes.size()
                                                 ? static_cast<std::size_t>(remaining_)
                                                 : bytes.size();
                    sink.data(bytes.data(), size);
                    bytes.remove_prefix(size);
                    remaining_ -= size;
                    if (remaining_ == 0) {
                        end(sink);
                    }
                    break;
                }
                case State::chunked:
                    bytes = read_chunks(bytes, sink);
                    break;
                case State::until_end:
                    sink.data(bytes.data(), bytes.size());
                    bytes = {};
                    break;
                case State::discard:
                    bytes = {};
                    break;
                default:  // done: bytes behind a complete reply belong to no reply
                    state_ = State::refused;
                    break;
            }
        }
        return state_ != State::refused;
    }

    /// Takes the next bytes the handler sent, as a buffer of their own: when they are all body,
    /// the buffer goes to the sink whole (`void data(std::string&&)`), with no copy.
    template <class Sink>
    bool feed_owned(std::string&& bytes, Sink& sink) {
        const bool all_body =
            state_ == State::until_end || (state_ == State::length && bytes.size() <= remaining_);
        if (!all_body || bytes.empty()) {
            return feed(bytes, sink);
        }
        if (state_ == State::length) {
            remaining_ -= bytes.size();
        }
        sink.data(std::move(bytes));
        if (state_ == State::length && remaining_ == 0) {
            end(sink);
        }
        return true;
    }

    /// The handler's reply has ended: a body that runs until then ends now.
    template <class Sink>
    bool finish(Sink& sink) {
        if (state_ == State::until_end) {
            end(sink);
        } else if (state_ == State::discard) {
            state_ = State::done;
        } else if (state_ != State::done) {
            state_ = State::refused;  // a head, a declared length or a chunked body cut short
        }
        return state_ == State::done;
    }

    /// Whether the final head and the whole body are through.
    bool done() const { return state_ == State::done || state_ == State::discard; }

  private:
    enum class State { head, length, chunked, until_end, discard, done, refused };

    template <class Sink>
    std::string_view read_head(std::string_view bytes, Sink& sink) {
        // Only a head split across writes is gathered; a whole one is read where it lies.
        std::string_view input = bytes;
        if (!head_bytes_.empty()) {
            head_bytes_.append(bytes);
            input = head_bytes_;
        }
        ReplyHead head;
        const ReplyHeadRead read = read_reply_head(input, to_head_request_, head);
        if (read.outcome == ReplyHeadOutcome::invalid ||
            (read.outcome == ReplyHeadOutcome::partial && input.size() >= max_head_) ||
            (read.outcome == ReplyHeadOutcome::complete && read.consumed > max_head_)) {
            state_ = State::refused;
            return {};
        }
        if (read.outcome == ReplyHeadOutcome::partial) {
            if (head_bytes_.empty()) {
                head_bytes_.assign(bytes);
            }
            return {};
        }
        // What follows the head in this write: the bytes fed, less those of the head that
        // were not gathered before.
        const std::size_t gathered = input.size() - bytes.size();
        const std::string_view rest = bytes.substr(read.consumed - gathered);
        if (head.status < 200) {
            head_bytes_.clear();
            sink.informational(head.status);
            return rest;  // the final head follows
        }
        switch (head.framing) {
            case ReplyFraming::length:
                remaining_ = head.content_length;
                state_ = remaining_ > 0 ? State::length : State::done;
                break;
            case ReplyFraming::chunked:
                decoder_.emplace(reply_chunk_limits);
                state_ = State::chunked;
                break;
            case ReplyFraming::until_end:
                state_ = State::until_end;
                break;
            default:
                state_ = to_head_request_ ? State::discard : State::done;
                break;
        }
        sink.head(head, state_ != State::done && state_ != State::discard);
        head_bytes_.clear();  // only now: the head's fields point into it
        return rest;
    }

    template <class Sink>
    std::string_view read_chunks(std::string_view bytes, Sink& sink) {
        const auto fed =
            decoder_->feed(bytes.data(), bytes.size(),
                           [&](const char* data, std::size_t size) { sink.data(data, size); });
        if (fed.status == ChunkedStatus::done) {
            end(sink);
        } else if (fed.status != ChunkedStatus::need_more) {
            state_ = State::refused;
            return {};
        }
        return bytes.substr(fed.consumed);
    }

    template <class Sink>
    void end(Sink& sink) {
        state_ = State::done;
        sink.end();
    }

    bool to_head_request_;
    std::size_t max_head_;
    State state_ = State::head;
    std::string head_bytes_;  // a head whose end has not come yet
    std::uint64_t remaining_ = 0;
    std::optional<ChunkedDecoder> decoder_;
};

}  // namespace Vantor::detail
