#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/connection_registry.hpp>
#include <vantor/detail/prefixed_stream.hpp>
#include <vantor/detail/websocket_handshake.hpp>
#include <vantor/detail/websocket_message_buffer.hpp>
#include <vantor/detail/websocket_outbox.hpp>
#include <vantor/request.hpp>
#include <vantor/websocket_config.hpp>
#include <vantor/websocket_connection.hpp>
#include <vantor/websocket_endpoint.hpp>

namespace Vantor::detail {

using WebSocketRegistry = ConnectionRegistry<WebSocketConnection>;

/// The connection whose handler the calling thread runs, if any: that handler runs on the
/// connection's executor, so what it sends on that connection needs no post to get there.
inline thread_local const WebSocketConnection* connection_in_handler = nullptr;

/// The largest payload whose storage a connection keeps for its next read once it is written:
/// an echo or a reply of the same size then allocates nothing, and an idle connection keeps
/// little.
inline constexpr std::size_t recycled_payload_capacity = 64 * 1024;

/// The close code that a failed read stands for: the one the server sent for a fault Beast
/// found in what the peer sent, or 1006 when the connection ended without a close frame.
inline std::uint16_t close_code_for(const boost::system::error_code& error) {
    namespace websocket = boost::beast::websocket;
    if (error == websocket::error::message_too_big || error == websocket::error::buffer_overflow) {
        return websocket::close_code::too_big;
    }
    if (error == websocket::error::bad_frame_payload) {
        return websocket::close_code::bad_payload;
    }
    if (error == websocket::condition::protocol_violation) {
        return websocket::close_code::protocol_error;
    }
    return websocket::close_code::abnormal;
}

/// One WebSocket connection over `Socket`: the handshake's answer, then the read loop and the
/// queue of writes. Every step runs on the socket's executor, which serialises them (a
/// strand wherever several threads run the I/O context, as the server makes its connections);
/// `send` and `close` from elsewhere reach it through the outbox.
template <class Socket>
class WebSocketSession final : public WebSocketConnection,
                               public std::enable_shared_from_this<WebSocketSession<Socket>> {
    using Stream = boost::beast::websocket::stream<PrefixedStream<Socket>>;

  public:
    /// Takes over `socket`, on which `request`'s head has been read; what its `input_buffer`
    /// still holds came after the head. `endpoint` must outlive the session. `held` is kept
    /// until the connection has ended: a server's record of it, which a stop waits for.
    WebSocketSession(std::shared_ptr<Socket> socket, std::shared_ptr<Request> request,
                     const WebSocketEndpoint& endpoint, const WebSocketConfig& config,
                     std::shared_ptr<void> held = nullptr)
        : WebSocketConnection(std::move(request)),
          held_(std::move(held)),
          executor_(socket->get_executor()),
          stream_(socket, take_input(*request_)),
          stop_timer_(executor_),
          endpoint_(endpoint),
          config_(config) {}

    /// Lists the session in `registry` (if any) and answers the handshake.
    void start(const std::shared_ptr<WebSocketRegistry>& registry) {
        if (registry) {
            listed_ = registry->add(this->shared_from_this());
        }
        boost::asio::dispatch(executor_, [self = this->shared_from_this()] { self->decide(); });
    }

    bool send(std::string payload, WebSocketMessage kind) override {
        Outgoing message{std::move(payload), kind, false, 0};
        if (!reserve(message)) {
            return false;
        }
        if (connection_in_handler == this) {
            // On the executor already: no post, but after what other threads handed over.
            take_handed_over(false);
            enqueue(std::move(message));
            return true;
        }
        hand_over(std::move(message));
        return true;
    }

    void close(std::uint16_t code, std::string reason) override {
        if (closing_.exchange(true)) {
            return;
        }
        hand_over(close_frame(code, std::move(reason)));
    }

    std::size_t buffered_amount() const override { return queued_bytes_.load(); }

    void close_for_stop(std::chrono::steady_clock::duration timeout) override {
        closing_.store(true);
        boost::asio::post(executor_,
                          [self = this->shared_from_this(), timeout] { self->stop(timeout); });
    }

  private:
    /// A message, or a close frame whose `payload` is its reason; small, since a close
    /// frame's reason takes room only in the one close queued.
    struct Outgoing {
        std::string payload;
        WebSocketMessage kind;
        bool is_close;
        std::uint16_t code;

        /// What it adds to `buffered_amount`.
        std::size_t counted() const noexcept { return is_close ? 0 : payload.size(); }
        /// What it counts towards `max_queued_bytes`: the storage its payload holds (a message
        /// read may hold far more than its size) and its place in the queue, so that a flood
        /// of small or empty messages is held to the bound too.
        std::size_t cost() const noexcept { return is_close ? 0 : payload.capacity() + overhead; }

        static constexpr std::size_t overhead = 64;
    };

    enum class State { deciding, handshaking, open, ended };

    static std::string take_input(Request& request) {
        auto& input = request.input_buffer;
        std::string bytes = boost::beast::buffers_to_string(input.data());
        input.consume(input.size());
        return bytes;
    }

    static Outgoing close_frame(std::uint16_t code, std::string reason = {}) {
        // A close frame's payload is at most 125 bytes, two of them the code.
        if (reason.size() > 123) {
            reason.resize(123);
        }
        return Outgoing{std::move(reason), WebSocketMessage::text, true, code};
    }

    void decide() {
        auto handshake = preset_handshake(*request_, endpoint_);
        if (!guard([&] {
                if (endpoint_.on_handshake) {
                    endpoint_.on_handshake(request_, handshake);
                }
            })) {
            handshake.refuse(500);
        }
        if (handshake.status < 100 || handshake.status > 999) {
            handshake.refuse(500);
        }
        if (handshake.status != 101) {
            refuse(handshake);
            return;
        }
        subprotocol_ = std::move(handshake.subprotocol);
        configure(handshake.headers);
        state_ = State::handshaking;
        stream_.async_accept(
            beast_request_of(*request_),
            [self = this->shared_from_this()](const boost::system::error_code& error) {
                self->on_accept(error);
            });
    }

    void configure(const HeaderMap& headers) {
        namespace websocket = boost::beast::websocket;
        websocket::permessage_deflate deflate;
        deflate.server_enable = config_.compression;
        deflate.server_max_window_bits = config_.compression_window_bits;
        deflate.client_max_window_bits = config_.client_window_bits;
        deflate.memLevel = config_.compression_memory_level;
        stream_.set_option(deflate);
        stream_.read_message_max(config_.max_message_size);
        // A message in one frame, in one write: Beast would otherwise cut every message longer
        // than its write buffer (4 KiB) into frames written one by one.
        stream_.auto_fragment(false);

        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = config_.handshake_timeout;
        timeout.idle_timeout = config_.idle_timeout > std::chrono::steady_clock::duration::zero()
                                   ? config_.idle_timeout
                                   : websocket::stream_base::none();
        timeout.keep_alive_pings =
            config_.idle_timeout > std::chrono::steady_clock::duration::zero();
        stream_.set_option(timeout);

        decorate(headers);
    }

    /// The 101 carries the subprotocol and the handshake's `headers`, and no "Server" field
    /// unless these name one.
    void decorate(const HeaderMap& headers) {
        HeaderMap fields;
        for (const auto& [name, value] : headers) {
            if (settable_on_101(name)) {
                fields.emplace(name, value);
            }
        }
        if (fields.count("Server") == 0) {
            stream_.next_layer().edit_next_head(&without_server_field);
        }
        stream_.set_option(boost::beast::websocket::stream_base::decorator(
            [subprotocol = subprotocol_,
             fields = std::move(fields)](boost::beast::websocket::response_type& response) {
                for (const auto& [name, value] : fields) {
                    response.insert(name, value);
                }
                if (!subprotocol.empty()) {
                    response.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
                }
            }));
    }

    void refuse(const WebSocketHandshake& handshake) {
        state_ = State::ended;
        // A peer that reads nothing must not hold the connection.
        stop_timer_.expires_after(config_.handshake_timeout);
        stop_timer_.async_wait(
            [self = this->shared_from_this()](const boost::system::error_code& error) {
                if (!error) {
                    boost::system::error_code ignored;
                    boost::beast::get_lowest_layer(self->stream_).close(ignored);
                }
            });
        auto reply = std::make_shared<std::string>(refusal_reply(handshake));
        auto& socket = stream_.next_layer().next_layer();
        boost::asio::async_write(socket, boost::asio::buffer(*reply),
                                 [self = this->shared_from_this(), reply](
                                     const boost::system::error_code&, std::size_t) {
                                     // The reply said "Connection: close"; a socket with nothing
                                     // left unread ends with a FIN after it.
                                     self->stop_timer_.cancel();
                                     auto& lowest = boost::beast::get_lowest_layer(self->stream_);
                                     boost::system::error_code ignored;
                                     lowest.shutdown(lowest.shutdown_both, ignored);
                                     lowest.close(ignored);
                                     self->held_.reset();
                                 });
    }

    void on_accept(const boost::system::error_code& error) {
        if (error) {
            state_ = State::ended;
            stop_timer_.cancel();
            release();
            report_error(error);
            return;
        }
        state_ = State::open;
        guard([&] {
            if (endpoint_.on_open) {
                endpoint_.on_open(this->shared_from_this(), request_);
            }
        });
        read();
        if (stopping_) {
            drop_queued(0);
            queue_.push_back(close_frame(boost::beast::websocket::close_code::going_away));
        }
        write_next();
    }

    /// Reads the next message straight into the string handed to `on_message`: no copy.
    void read() {
        reading_ = true;
        incoming_buffer_.emplace(incoming_);
        stream_.async_read(*incoming_buffer_, [self = this->shared_from_this()](
                                                  const boost::system::error_code& error,
                                                  std::size_t) { self->on_read(error); });
    }

    void on_read(const boost::system::error_code& error) {
        reading_ = false;
        if (error) {
            // A close handshake under way ends the connection itself, and reports how.
            if (!close_sent_ || close_done_) {
                end(close_done_ ? close_outcome() : error);
            }
            return;
        }
        if (stopping_) {
            // The server is going away: the peer's writes wait in its socket, so that what it
            // has to read before the close, it reads at once. The close's own read discards
            // them, and ends the connection when the peer's close comes.
            if (!close_sent_) {
                dispatch_message();
            }
            return;
        }
        dispatch_message();
        read();
    }

    void dispatch_message() {
        const auto kind = stream_.got_text() ? WebSocketMessage::text : WebSocketMessage::binary;
        incoming_buffer_->finish();
        std::string payload = std::move(incoming_);
        incoming_ = std::move(spare_);
        guard([&] {
            if (endpoint_.on_message) {
                endpoint_.on_message(this->shared_from_this(), kind, std::move(payload));
            }
        });
    }

    /// Counts `message` towards `max_queued_bytes`; false, counting nothing, when it would go
    /// beyond it, or the connection is closing.
    bool reserve(const Outgoing& message) {
        if (closing_.load()) {
            return false;
        }
        const std::size_t cost = message.cost();
        if (queued_cost_.fetch_add(cost) + cost > config_.max_queued_bytes) {
            queued_cost_.fetch_sub(cost);
            return false;
        }
        queued_bytes_.fetch_add(message.counted());
        return true;
    }

    void uncount(const Outgoing& outgoing) {
        queued_cost_.fetch_sub(outgoing.cost());
        queued_bytes_.fetch_sub(outgoing.counted());
    }

    /// From a thread that may not be the executor's: queued through the outbox, which wakes
    /// the executor if it is not woken already.
    void hand_over(Outgoing outgoing) {
        if (outbox_.put(std::move(outgoing))) {
            boost::asio::post(executor_,
                              [self = this->shared_from_this()] { self->take_handed_over(true); });
        }
    }

    void take_handed_over(bool woken) {
        outbox_.take(woken, [this](Outgoing outgoing) { enqueue(std::move(outgoing)); });
    }

    void enqueue(Outgoing outgoing) {
        if (state_ == State::ended || stopping_) {
            uncount(outgoing);
            return;
        }
        queue_.push_back(std::move(outgoing));
        write_next();
    }

    void write_next() {
        if (writing_ || queue_.empty() || state_ != State::open || close_sent_) {
            return;
        }
        writing_ = true;
        auto& next = queue_.front();
        auto written = [self = this->shared_from_this()](const boost::system::error_code& error,
                                                         std::size_t = 0) {
            self->on_written(error);
        };
        if (next.is_close) {
            close_sent_ = true;
            boost::beast::websocket::close_reason reason(next.code);
            reason.reason = next.payload;
            stream_.async_close(reason, std::move(written));
            return;
        }
        stream_.text(next.kind == WebSocketMessage::text);
        stream_.async_write(boost::asio::buffer(next.payload), std::move(written));
    }

    void on_written(const boost::system::error_code& error) {
        writing_ = false;
        if (state_ == State::ended) {
            return;
        }
        const bool was_close = !queue_.empty() && queue_.front().is_close;
        if (!queue_.empty()) {
            auto& written = queue_.front().payload;
            uncount(queue_.front());
            if (written.capacity() <= recycled_payload_capacity &&
                written.capacity() > spare_.capacity()) {
                spare_ = std::move(written);
            }
            queue_.pop_front();
        }
        if (was_close) {
            close_done_ = true;
            close_error_ = error;
        }
        if (error || was_close) {
            closing_.store(true);
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(stream_).close(ignored);
            // A read still pending ends with the connection and reports it.
            if (!reading_) {
                end(was_close ? close_outcome() : error);
            }
            return;
        }
        write_next();
    }

    /// How the connection ended once its close handshake has: the close's own error, else the
    /// peer's answer. A read the close cut short ends with "operation aborted", which says nothing.
    boost::system::error_code close_outcome() const {
        return close_error_ ? close_error_
                            : boost::system::error_code(boost::beast::websocket::error::closed);
    }

    void stop(std::chrono::steady_clock::duration timeout) {
        if (stopping_ || state_ == State::ended) {
            return;
        }
        stopping_ = true;
        stop_timer_.expires_after(timeout);
        stop_timer_.async_wait(
            [self = this->shared_from_this()](const boost::system::error_code& error) {
                if (!error) {
                    boost::system::error_code ignored;
                    boost::beast::get_lowest_layer(self->stream_).close(ignored);
                }
            });
        if (state_ != State::open) {
            // Closed with 1001 as soon as the handshake completes.
            return;
        }
        // What waits behind the write under way is dropped; a close already sent stands.
        drop_queued(writing_ ? 1u : 0u);
        if (!close_sent_) {
            queue_.push_back(close_frame(boost::beast::websocket::close_code::going_away));
        }
        write_next();
    }

    void end(const boost::system::error_code& error) {
        if (state_ == State::ended) {
            return;
        }
        state_ = State::ended;
        closing_.store(true);
        stop_timer_.cancel();
        const auto& received = stream_.reason();
        std::uint16_t code = close_code_for(error);
        std::string reason;
        if (error == boost::beast::websocket::error::closed) {
            code = received.code;
            reason.assign(received.reason.data(), received.reason.size());
        } else {
            report_error(error);
        }
        guard([&] {
            if (endpoint_.on_close) {
                endpoint_.on_close(this->shared_from_this(), code, reason);
            }
        });
        drop_queued(0);
        // Last, so that a server's stop waits for `on_close` too.
        release();
    }

    /// Drops what is queued but for the first `kept`. What is still in the outbox is dropped
    /// as it is taken: a connection that closes or stops queues no more.
    void drop_queued(std::size_t kept) {
        while (queue_.size() > kept) {
            uncount(queue_.back());
            queue_.pop_back();
        }
    }

    /// The connection has ended: its descriptor goes now, not when the last handle to the
    /// session does (a handler may keep one), and so does the server's record of it.
    void release() {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(stream_).close(ignored);
        held_.reset();
    }

    void report_error(const boost::system::error_code& error) {
        guard([&] {
            if (endpoint_.on_error) {
                endpoint_.on_error(this->shared_from_this(), error);
            }
        });
    }

    /// Runs a handler; one that throws ends the connection with 1011 ("internal error").
    template <class Call>
    bool guard(Call&& call) noexcept {
        const auto* outer = std::exchange(connection_in_handler, this);
        try {
            call();
            connection_in_handler = outer;
            return true;
        } catch (...) {
            connection_in_handler = outer;
            if (state_ == State::open && !close_sent_) {
                closing_.store(true);
                queue_.push_back(close_frame(boost::beast::websocket::close_code::internal_error));
                write_next();
            }
            return false;
        }
    }

    // First, so that the registry, and whoever `held_` tells, learn the session is gone only
    // once its socket is closed.
    WebSocketRegistry::Entry listed_;
    std::shared_ptr<void> held_;
    /// The connection's executor, which runs its steps one at a time.
    typename Socket::executor_type executor_;
    Stream stream_;
    /// The message being read, and the storage of a message written, kept for the next read.
    std::string incoming_;
    std::string spare_;
    std::optional<WebSocketMessageBuffer> incoming_buffer_;
    boost::asio::steady_timer stop_timer_;
    const WebSocketEndpoint& endpoint_;
    /// A copy, so that a server's configuration may change once its run is over.
    const WebSocketConfig config_;

    // On the executor.
    State state_ = State::deciding;
    std::deque<Outgoing> queue_;
    bool writing_ = false;
    bool close_sent_ = false;
    /// The close handshake has ended, with `close_error_`.
    bool close_done_ = false;
    boost::system::error_code close_error_;
    bool reading_ = false;
    bool stopping_ = false;

    // From any thread.
    WebSocketOutbox<Outgoing> outbox_;
    std::atomic<bool> closing_{false};
    /// The payload bytes queued, and what they cost with their places in the queue.
    std::atomic<std::size_t> queued_bytes_{0};
    std::atomic<std::size_t> queued_cost_{0};
};

}  // namespace Vantor::detail
