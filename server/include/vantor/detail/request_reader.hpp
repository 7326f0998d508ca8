#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>

#include <vantor/detail/body_budget.hpp>
#include <vantor/detail/body_capacity.hpp>
#include <vantor/detail/body_framing.hpp>
#include <vantor/detail/chunked_decoder.hpp>
#include <vantor/detail/head_delimiter.hpp>
#include <vantor/detail/head_facts.hpp>
#include <vantor/detail/head_parser.hpp>
#include <vantor/detail/input_buffer.hpp>
#include <vantor/detail/peer.hpp>
#include <vantor/detail/request_pool.hpp>
#include <vantor/detail/thread_cache.hpp>
#include <vantor/request.hpp>

namespace Vantor::detail {

/// Moves up to `count` bytes from the front of `from` to the back of `to`; returns how many.
template <class From>
std::size_t move_bytes(From& from, boost::asio::streambuf& to, std::size_t count) {
    count = std::min(count, from.size());
    if (count > 0) {
        to.commit(boost::asio::buffer_copy(to.prepare(count), from.data(), count));
        from.consume(count);
    }
    return count;
}

/// How much one read asks for: a head, a body of a few KiB, or the next requests behind them
/// come in one system call.
inline constexpr std::size_t read_step = 16 * 1024;

/// Where reading a request stands after a step: whole, short of its body, or refused. A refusal
/// is one of a request that asks nothing this server answers (its connection just ends), one
/// that breaks the protocol, or one beyond the configured limits.
enum class ReadOutcome { complete, needs_body, unanswered, malformed, too_large };

/// The limits a reader holds requests to.
struct ReadLimits {
    std::size_t max_head_size = 0;
    /// 0 for none.
    std::uint64_t max_content_length = 0;
};

/// Reads the requests of one connection, one after the other: it owns the bytes received and
/// not yet given to a request, finds a head among them, parses it, takes its framing facts and
/// gathers or decodes its body. It does no I/O: the connection reads into the space it names
/// and tells it what came; each step says whether the request is whole, needs more, or is
/// refused. It knows nothing of replies.
class RequestReader {
  public:
    explicit RequestReader(const ReadLimits& limits) : limits_(limits) {}
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;
    ~RequestReader() {
        if (input_ && input_->size() == 0) {
            give_back_input();
        }
    }

    /// Starts on the next request, from `peer`, with the bytes already received.
    void begin(const Peer& peer) {
        request_ = make_request(peer);
        chunked_.reset();
        missing_ = 0;
        more_waiting_ = false;
        body_limit_ = limits_.max_content_length;
        streamed_step_ = 0;
    }
    /// The request being read; null once taken.
    const std::shared_ptr<Request>& request() const { return request_; }
    /// Hands the request on: to routing once whole, or to a report.
    std::shared_ptr<Request> take_request() { return std::move(request_); }

    /// How many bytes are held that no request has taken yet.
    std::size_t buffered() const { return input_ ? input_->size() : 0; }
    /// Whether those bytes begin with a whole head, so that its request needs no read.
    bool head_at_hand() {
        search_head();
        return head_ != 0;
    }
    /// The bytes held that no request has taken yet.
    std::string_view held() const {
        if (!input_) {
            return {};
        }
        const auto data = input_->data();
        return {static_cast<const char*>(data.data()), data.size()};
    }
    /// Drops the bytes held, which another protocol has taken, and gives the input back.
    void discard_held() {
        if (input_) {
            input_->consume(input_->size());
            release_input();
        }
    }
    /// Moves every byte held into `request`'s buffer: the connection is no longer read, so its
    /// input goes back too.
    void hand_over_input(Request& request) {
        if (input_) {
            move_bytes(*input_, request.input_buffer, input_->size());
            release_input();
        }
    }

    /// Where the next read for the head goes. While the client may be silent for long the read
    /// waits in a small landing rather than a read buffer, so that a connection waiting for a
    /// head holds no more than it was sent; after a read that filled its space, more is likely
    /// there, and it goes straight into the input.
    boost::asio::mutable_buffer head_space() {
        landing_in_use_ = !more_waiting_;
        if (landing_in_use_) {
            release_input();
            return boost::asio::buffer(landing_);
        }
        return input().prepare(read_step);
    }
    /// `count` bytes came into the head's space; true when the search is over: a head was
    /// found, or none came within the limit.
    bool head_received(std::size_t count) {
        auto& input = this->input();
        if (landing_in_use_) {
            input.commit(boost::asio::buffer_copy(input.prepare(count),
                                                  boost::asio::buffer(landing_.data(), count)));
            more_waiting_ = count == landing_.size();
        } else {
            input.commit(count);
            more_waiting_ = count == read_step;
        }
        search_head();
        return head_ != 0 || input.size() >= limits_.max_head_size;
    }
    /// Parses the head found and decides, once, how its body is framed and whether the
    /// connection outlives it; takes the body bytes at hand.
    ReadOutcome take_head() {
        return take_head([this](const Request&) { return limits_.max_content_length; });
    }
    /// As `take_head()`, with the largest body `body_limit(request)` allows (0 for none) in
    /// place of the configured one: asked once the head is parsed, before its body is framed.
    template <class BodyLimit>
    ReadOutcome take_head(BodyLimit&& body_limit) {
        if (head_ == 0 || head_ > limits_.max_head_size) {
            return ReadOutcome::too_large;
        }
        auto& input = this->input();
        const std::size_t received = input.size();
        const std::size_t head = std::exchange(head_, 0);
        searched_ = 0;
        move_bytes(input, request_->input_buffer, head);
        switch (parse_head_lines(*request_)) {
            case HeadOutcome::accepted:
                break;
            case HeadOutcome::request_line_rejected:
                return ReadOutcome::unanswered;
            case HeadOutcome::malformed:
                return ReadOutcome::malformed;
        }
        auto& facts = RequestStorage::facts(*request_);
        facts = head_facts(request_->headers, request_->version);
        if (!facts.delimited_once) {
            return ReadOutcome::malformed;
        }
        body_limit_ = body_limit(*request_);
        if (body_limit_ != 0 && facts.declared.length > body_limit_) {
            return ReadOutcome::too_large;
        }
        return take_body(head, received);
    }

    /// The body is handed out as it comes rather than gathered: each read brings up to
    /// `read_ahead` bytes, and the request's buffer holds no more than one read's.
    void stream_body(std::size_t read_ahead) {
        streamed_step_ = std::max<std::size_t>(read_ahead, 1);
    }

    /// Makes room in the request's buffer for the next read of the body, within `budget`, the
    /// memory bodies may hold (none for no limit). False when the budget cannot give it now:
    /// then `wait_for_room`.
    bool make_room(BodyBudget* budget) {
        auto& buffer = request_->input_buffer;
        const std::size_t needed = saturated_sum(buffer.size(), wanted_room());
        if (needed <= buffer.capacity() && !length_due()) {
            return true;
        }
        const auto growth = growth_for(buffer.capacity(), needed);
        if (!budget) {
            grow(growth);
            return true;
        }
        // While the buffer moves, its old bytes and its new ones are both held.
        moving_ = saturated_sum(buffer.capacity(), growth.capacity);
        auto& allowance = RequestStorage::body_allowance(*request_);
        if (!budget->try_hold(allowance, moving_)) {
            return false;
        }
        grow(growth);
        budget->settle(allowance, buffer.capacity());
        return true;
    }
    /// Queues the body for the memory `make_room` could not have; `resume` runs on `executor`
    /// once it is held, and `make_room` then finds it.
    BodyWait wait_for_room(BodyBudget& budget, boost::asio::any_io_executor executor,
                           BodyBudget::Resume resume) {
        return budget.wait_to_hold(RequestStorage::body_allowance(*request_), moving_,
                                   std::move(executor), std::move(resume));
    }
    /// Where the next read of the body goes: a declared length straight into the request's
    /// buffer, never past the body's end, so that nothing of a next request has to be moved
    /// back; coded chunks into the input, to be decoded from there.
    boost::asio::mutable_buffer body_space() {
        if (chunked_) {
            return input().prepare(body_step());
        }
        auto& buffer = request_->input_buffer;
        std::size_t room = buffer.capacity() - buffer.size();
        if (room < missing_) {
            // The room beyond one read is not written until the body reaches it.
            room = std::min(room, body_step());
        }
        return buffer.prepare(static_cast<std::size_t>(std::min<std::uint64_t>(missing_, room)));
    }
    /// `count` bytes came into the body's space.
    ReadOutcome body_received(std::size_t count) {
        if (chunked_) {
            input().commit(count);
            return decode_chunks();
        }
        request_->input_buffer.commit(count);
        missing_ -= count;
        return missing_ == 0 ? ReadOutcome::complete : ReadOutcome::needs_body;
    }

  private:
    /// A chunked body on its way in.
    struct ChunkedBody {
        ChunkedBody(const ChunkedLimits& limits, std::size_t start)
            : decoder(limits),
              most_held(limits.max_body == 0 ? SIZE_MAX : saturated_sum(start, limits.max_body)) {}

        ChunkedDecoder decoder;
        /// The most the request's buffer may need: what it held as the body began and the
        /// largest body allowed.
        std::size_t most_held;
    };

    /// A few buffers of about one read each (16 KiB): what a busy thread reuses without keeping
    /// much once the load is gone. Buffers grown past that are not kept.
    using InputCache = ThreadCache<std::unique_ptr<InputBuffer>, 8>;
    static constexpr std::size_t largest_cached_input = 17 * 1024;

    /// The input, made (or taken from the thread's cache) on first use.
    InputBuffer& input() {
        if (!input_) {
            input_ = InputCache::take();
            if (!input_) {
                input_ = std::make_unique<InputBuffer>();
            }
        }
        return *input_;
    }
    /// Gives back what the input holds beyond its bytes. An empty one goes back to the thread's
    /// cache, for whichever connection reads next.
    void release_input() {
        if (!input_) {
            return;
        }
        if (input_->size() == 0) {
            give_back_input();
            return;
        }
        if (input_->capacity() <= 2 * input_->size() + 1024) {
            return;
        }
        auto kept = std::make_unique<InputBuffer>();
        kept->commit(boost::asio::buffer_copy(kept->prepare(input_->size()), input_->data()));
        input_ = std::move(kept);
    }
    void give_back_input() {
        if (input_->capacity() <= largest_cached_input) {
            InputCache::give(std::move(input_));
        }
        input_.reset();
    }

    /// Looks for the head's end in the bytes not searched yet. The end may straddle two reads:
    /// the bytes it may have begun in are searched again.
    void search_head() {
        const std::size_t size = buffered();
        if (head_ != 0 || size == 0) {
            return;
        }
        const std::size_t from = searched_ > head_end_overlap ? searched_ - head_end_overlap : 0;
        const auto* data = static_cast<const char*>(input_->data().data());
        const std::size_t found = find_head_end(data + from, size - from);
        head_ = found ? from + found : 0;
        searched_ = size;
    }

    /// Takes the body as the head's facts frame it; `received` bytes had come from the head's
    /// first byte on.
    ReadOutcome take_body(std::size_t head, std::size_t received) {
        auto& input = *input_;
        const auto& facts = RequestStorage::facts(*request_);
        if (facts.framing == TransferFraming::chunked) {
            // The request's buffer keeps the head lines left unparsed and takes the decoded
            // body behind them; the coded bytes stay in the input.
            chunked_.emplace(
                ChunkedLimits{body_limit_, limits_.max_head_size, limits_.max_head_size - head},
                request_->input_buffer.size());
            return decode_chunks();
        }
        if (facts.framing == TransferFraming::unknown) {
            // A body this server cannot delimit: whatever came with the head is its body, and
            // the connection is not reused, so none of it is read as a request.
            move_bytes(input, request_->input_buffer, input.size());
            return ReadOutcome::complete;
        }
        // Parsing read up to the blank line that ended the search, so the request's buffer
        // takes in the body's bytes at hand and nothing else.
        const auto body = frame_body(head, facts.declared.length, received);
        move_bytes(input, request_->input_buffer, body.next_request - head);
        missing_ = body.missing;
        return missing_ == 0 ? ReadOutcome::complete : ReadOutcome::needs_body;
    }

    /// Decodes the coded bytes at hand.
    ReadOutcome decode_chunks() {
        auto& buffer = request_->input_buffer;
        auto& input = *input_;
        const auto coded = input.data();
        const auto result = chunked_->decoder.feed(
            static_cast<const char*>(coded.data()), coded.size(),
            [&buffer](const char* data, std::size_t length) {
                buffer.commit(boost::asio::buffer_copy(buffer.prepare(length),
                                                       boost::asio::buffer(data, length)));
            });
        input.consume(result.consumed);
        searched_ = 0;
        switch (result.status) {
            case ChunkedStatus::need_more:
                return ReadOutcome::needs_body;
            case ChunkedStatus::done:
                return ReadOutcome::complete;
            case ChunkedStatus::malformed:
                return ReadOutcome::malformed;
            case ChunkedStatus::too_large:
                return ReadOutcome::too_large;
        }
        return ReadOutcome::malformed;
    }

    /// How many more body bytes the next read may bring into the request's buffer: of a
    /// declared length, what is missing, a read at a time; of a chunked body, a read's coded
    /// bytes, which decode to no more than their number, nor beyond the largest body allowed.
    std::size_t wanted_room() const {
        if (!chunked_) {
            return static_cast<std::size_t>(std::min<std::uint64_t>(missing_, body_step()));
        }
        const std::size_t held = request_->input_buffer.size();
        return std::min(body_step(), chunked_->most_held > held ? chunked_->most_held - held : 0);
    }
    /// The most one read of the body brings.
    std::size_t body_step() const { return streamed_step_ != 0 ? streamed_step_ : read_step; }
    /// How the request's buffer grows: to `capacity`, written now only as far as `needed` when
    /// `doubling` (the vector's own growth leaves the rest unwritten), or all of it at once.
    struct Growth {
        std::size_t needed;
        std::size_t capacity;
        bool doubling;
    };
    /// How the request's buffer grows from `capacity` to hold `needed` bytes.
    Growth growth_for(std::size_t capacity, std::size_t needed) const {
        if (streamed_step_ != 0) {
            // The handler takes each read's bytes before the next: one read's room is enough.
            return {needed, needed, false};
        }
        if (chunked_) {
            const std::size_t first = first_body_capacity(read_step);
            if (capacity < first) {
                return {needed, std::max(needed, first), false};
            }
            return {needed, doubled_capacity(capacity, needed), true};
        }
        const std::size_t end = declared_end();
        const std::size_t doubled = doubled_capacity(capacity, needed);
        if (length_due() || doubled >= end) {
            return {needed, std::max(end, needed), false};
        }
        return {needed, doubled, true};
    }
    /// Whether a declared length has come far enough to be given all its room now.
    bool length_due() const {
        if (chunked_ || streamed_step_ != 0) {
            return false;
        }
        const auto& buffer = request_->input_buffer;
        const std::size_t end = declared_end();
        return buffer.capacity() < end && sized_at_once(buffer.size(), end);
    }
    /// Where the request's buffer ends once a declared length is in.
    std::size_t declared_end() const {
        return saturated_sum(request_->input_buffer.size(), missing_);
    }
    void grow(const Growth& growth) {
        auto& buffer = request_->input_buffer;
        if (!growth.doubling) {
            buffer.prepare(growth.capacity - buffer.size());
            return;
        }
        // Filled to its capacity first, the vector then doubles: it writes no more than the
        // bytes it moves and the room the next read needs.
        buffer.prepare(buffer.capacity() - buffer.size());
        buffer.prepare(growth.needed - buffer.size());
    }

    const ReadLimits limits_;
    std::unique_ptr<InputBuffer> input_;
    /// Where a read waiting for the client's next bytes lands: small, so that a connection
    /// silent between requests holds no read buffer, and large enough for most heads.
    std::array<char, 1024> landing_;
    bool landing_in_use_ = false;
    /// Whether the last read for a head filled its space, so that more is likely waiting.
    bool more_waiting_ = false;
    /// The length of the whole head at the front of the input, 0 while none is known; how many
    /// bytes of the input were searched for it.
    std::size_t head_ = 0;
    std::size_t searched_ = 0;

    std::shared_ptr<Request> request_;
    /// Bytes of a declared length still to be read, or the chunked body being decoded.
    std::uint64_t missing_ = 0;
    std::optional<ChunkedBody> chunked_;
    /// The largest body the request's route allows, 0 for none.
    std::uint64_t body_limit_ = 0;
    /// Of a streamed body, the most one read brings; 0 while the body is gathered whole.
    std::size_t streamed_step_ = 0;
    /// What the body's buffer holds while it moves to the room `make_room` asked for.
    std::size_t moving_ = 0;
};

}  // namespace Vantor::detail
