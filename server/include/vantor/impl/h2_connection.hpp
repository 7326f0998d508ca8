#pragma once

// An HTTP/2 connection: it owns the socket once a connection is known to speak HTTP/2, feeds
// what it reads to the session, and writes what the session has to send, one write at a time.
// Each stream whose request is whole becomes an ordinary request, routed and handled as over
// HTTP/1.1; the bytes its handler writes go through a reply stream into HEADERS and DATA
// frames. Every step of it runs on the connection's executor.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <vantor/detail/content_length.hpp>
#include <vantor/detail/file_transfer.hpp>
#include <vantor/detail/h2_reply_sink.hpp>
#include <vantor/detail/h2_reply_stream.hpp>
#include <vantor/detail/h2_session.hpp>
#include <vantor/detail/head_facts.hpp>
#include <vantor/detail/in_step.hpp>
#include <vantor/detail/request_pool.hpp>

namespace Vantor {

namespace detail {

/// An HTTP/2 connection's limits, from the server's configuration.
inline H2Limits h2_limits(const ServerConfig& config) {
    H2Limits limits;
    limits.max_concurrent_streams = config.http2.max_concurrent_streams;
    limits.max_header_list_size = static_cast<std::uint32_t>(
        std::min<std::size_t>(config.max_head_size, std::uint32_t{1} << 31));
    limits.initial_window_size = config.http2.stream_window_size;
    limits.connection_window_size = config.http2.connection_window_size;
    limits.reset_burst = config.http2.reset_burst;
    limits.resets_per_second = config.http2.resets_per_second;
    return limits;
}

/// What one read of a file sent over HTTP/2 takes, and how little of a stream's reply may be
/// left unsent before the next is read: the file streams at the pace of the client's window.
inline constexpr std::size_t h2_file_piece = 64 * 1024;

/// The output buffer an idle connection keeps, enough for the frames of small replies.
inline constexpr std::size_t h2_idle_output = small_output;

}  // namespace detail

/// Runs when the last handle to a response of an HTTP/2 stream goes, on whichever thread let
/// go of it: the rest of the reply goes to the stream, on the connection's executor.
template <class Socket>
class ServerBase<Socket>::Http2Release {
  public:
    Http2Release(std::shared_ptr<Http2Connection> connection, std::int32_t stream_id)
        : connection_(std::move(connection)), stream_id_(stream_id) {}

    void operator()(Response* released) noexcept {
        std::unique_ptr<Response> response(released);
        try {
            auto connection = std::move(connection_);
            const auto executor = connection->executor();
            detail::run_in_step(executor,
                                [connection = std::move(connection), response = std::move(response),
                                 id = stream_id_]() mutable {
                                    connection->finish_reply(id, *response);
                                    connection->give_back(std::move(response));
                                });
        } catch (...) {
            // Out of memory: the stream's deadline resets it.
        }
    }

    const std::shared_ptr<Http2Connection>& connection() const { return connection_; }
    std::int32_t stream_id() const { return stream_id_; }

  private:
    std::shared_ptr<Http2Connection> connection_;
    std::int32_t stream_id_;
};

template <class Socket>
class ServerBase<Socket>::Http2Connection final
    : public std::enable_shared_from_this<Http2Connection>,
      private detail::H2SessionEvents {
    using clock = boost::asio::steady_timer::clock_type;

  public:
    Http2Connection(ServerBase& server, std::shared_ptr<Connection> connection)
        : server_(server),
          connection_(std::move(connection)),
          session_(*this, connection_->peer, detail::h2_limits(server.config)),
          timer_(connection_->socket->get_executor()),
          content_timeout_(detail::timeout_from_seconds(server.config.content_timeout)),
          idle_timeout_(detail::timeout_from_seconds(server.config.http2.idle_timeout)) {}

    boost::asio::any_io_executor executor() const { return connection_->socket->get_executor(); }

    /// Takes the bytes read so far (the preface, and whatever came behind it), then serves.
    void start() {
        // The connection's own deadlines are this one's from now on.
        connection_->enter(detail::Phase::none);
        // Weak, and kept for the connection's whole life: it does nothing once this is gone.
        connection_->on_stop = [weak = this->weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->stop();
            }
        };
        became_idle();
        auto& reader = connection_->reader;
        const auto received = reader.held();
        const bool open = session_.receive(received.data(), received.size());
        reader.discard_held();
        if (server_.stopping()) {
            stop();
        }
        after_receive(open);
    }

    /// A send or send_file of a response of one of this connection's streams.
    void queue_send(typename Queue::Item send, std::int32_t stream_id) {
        detail::run_in_step(executor(), [self = this->shared_from_this(), id = stream_id,
                                         send = std::move(send)]() mutable {
            self->begin_send(id, std::move(send));
        });
    }

    /// The handler let go of its response: whatever it holds ends the reply.
    void finish_reply(std::int32_t stream_id, Response& response) {
        Stream* stream = find(stream_id);
        if (!stream || stream->failed) {
            return;
        }
        detail::H2ReplySink sink{session_, stream_id};
        if (!feed(stream_id, *stream, response) || !stream->reply.finish(sink)) {
            fail_reply(stream_id, *stream);
        }
        flush();
    }

    /// A released response whose bytes the stream has taken: the next stream's handler gets it.
    void give_back(std::unique_ptr<Response> response) {
        connection_->responses.give_back(response.release());
    }

  private:
    struct Stream {
        Stream(std::shared_ptr<Request> received, std::size_t max_head)
            : request(std::move(received)), reply(request->method == "HEAD", max_head) {}

        std::shared_ptr<Request> request;
        detail::H2ReplyStream reply;
        clock::time_point deadline = clock::time_point::max();
        std::uint64_t body_size = 0;
        bool wants_continue = false;
        bool failed = false;  // reset by the server, and reported
        /// The send under way: its bytes are queued on the session, its callback waits for
        /// them to be written (and, for a file, for the rest of its range).
        std::optional<typename Queue::Item> sending;
        /// Body bytes the handler has not been given room for yet, held back from the client's
        /// window while the request waits for memory.
        std::size_t withheld = 0;
        detail::BodyWait body_wait;
    };

    // The session's events.

    void on_request_head(std::int32_t stream_id, const std::shared_ptr<Request>& request) override {
        const auto declared = detail::declared_content_length(request->headers);
        const std::uint64_t limit = server_.config.max_content_length;
        if (limit != 0 && declared.length > limit) {
            session_.reset(stream_id, NGHTTP2_CANCEL);
            server_.report(request, boost::asio::error::message_size);
            return;
        }
        auto& stream = streams_
                           .emplace(std::piecewise_construct, std::forward_as_tuple(stream_id),
                                    std::forward_as_tuple(request, server_.config.max_head_size))
                           .first->second;
        stream.deadline = deadline_after(content_timeout_);
        stream.wants_continue = server_.config.send_continue &&
                                detail::expects_continue(request->headers, request->version);
        heads_.push_back(stream_id);
    }

    void on_request_body(std::int32_t stream_id, const char* data, std::size_t size) override {
        Stream* stream = find(stream_id);
        if (!stream || stream->failed) {
            session_.consume(stream_id, size);
            return;
        }
        const std::uint64_t limit = server_.config.max_content_length;
        stream->body_size += size;
        if (limit != 0 && stream->body_size > limit) {
            session_.consume(stream_id, size);
            refuse(stream_id, *stream, boost::asio::error::message_size);
            return;
        }
        auto& buffer = stream->request->input_buffer;
        buffer.commit(
            boost::asio::buffer_copy(buffer.prepare(size), boost::asio::buffer(data, size)));
        take_body(stream_id, *stream, size);
    }

    void on_request_end(std::int32_t stream_id) override { ended_.push_back(stream_id); }

    void on_stream_close(std::int32_t stream_id, std::uint32_t error_code) override {
        const auto found = streams_.find(stream_id);
        if (found == streams_.end()) {
            return;
        }
        Stream& stream = found->second;
        const bool whole = error_code == NGHTTP2_NO_ERROR && stream.reply.done();
        if (stream.sending && whole && is_complete(*stream.sending)) {
            // Its last bytes are in the output: it is told once they are written.
            written_.push_back(std::move(*stream.sending));
            stream.sending.reset();
        }
        if (!stream.failed && !whole) {
            // The client reset it, or it ended before its reply did.
            server_.report(stream.request, boost::asio::error::connection_reset);
        }
        stream.body_wait.cancel();
        end_send(stream, boost::asio::error::connection_reset);
        streams_.erase(found);
        if (streams_.empty()) {
            became_idle();
        }
    }

    void on_stream_refused(std::int32_t, std::uint32_t) override {
        server_.report(std::make_shared<Request>(connection_->peer),
                       boost::system::errc::make_error_code(boost::system::errc::protocol_error));
    }

    // Reading.

    void read() {
        reading_ = true;
        connection_->socket->async_read_some(
            boost::asio::buffer(input_),
            [self = this->shared_from_this()](const boost::system::error_code& error,
                                              std::size_t count) {
                self->reading_ = false;
                self->server_.guarded(*self->connection_->socket, nullptr,
                                      [&] { self->on_read(error, count); });
            });
    }

    void on_read(const boost::system::error_code& error, std::size_t count) {
        connection_->count_received(count);
        if (closing_) {
            ServerBase::close_gracefully(connection_);
            end_all(boost::asio::error::operation_aborted);
            return;
        }
        if (error) {
            if (error != boost::asio::error::eof && !connection_->closed_idle()) {
                server_.report(std::make_shared<Request>(connection_->peer), error);
            }
            detail::close_at_once(*connection_->socket);
            end_all(error);
            return;
        }
        after_receive(session_.receive(input_.data(), count));
    }

    /// After the session took what was read: new requests go to their handlers, then frames go
    /// out; reading goes on unless the connection ends.
    void after_receive(bool open) {
        if (!open) {
            if (session_.error() != 0) {
                server_.report(
                    std::make_shared<Request>(connection_->peer),
                    boost::system::errc::make_error_code(boost::system::errc::protocol_error));
            }
            ending_ = true;
        }
        // The replies of the requests at hand leave together, in one write.
        batching_ = true;
        for (const std::int32_t id : std::exchange(heads_, {})) {
            Stream* stream = find(id);
            if (stream && stream->wants_continue && !stream->failed) {
                session_.submit_informational(id, 100);
            }
        }
        for (const std::int32_t id : std::exchange(ended_, {})) {
            if (Stream* stream = find(id); stream && !stream->failed) {
                invoke(id, *stream);
            }
        }
        batching_ = false;
        flush();
        if (!ending_ && !closing_ && detail::is_open(*connection_->socket)) {
            read();
        }
        arm_timer();
    }

    // Bodies.

    /// The request's buffer has grown by `size` bytes: they are granted back to the client once
    /// the server's memory for bodies holds them.
    void take_body(std::int32_t stream_id, Stream& stream, std::size_t size) {
        const auto& budget = server_.body_budget_;
        auto& request = *stream.request;
        auto& allowance = detail::RequestStorage::body_allowance(request);
        if (!budget || (stream.withheld == 0 &&
                        budget->try_hold(allowance, request.input_buffer.capacity()))) {
            session_.consume(stream_id, size);
            return;
        }
        // The other streams go on meanwhile: only this stream's window stays closed.
        session_.hold_back(stream_id, size);
        stream.withheld += size;
        if (stream.withheld > size) {
            return;  // waits already
        }
        stream.body_wait = budget->wait_to_hold(
            allowance, request.input_buffer.capacity(), executor(),
            [self = this->shared_from_this(), stream_id](const boost::system::error_code& error) {
                self->resume_body(stream_id, error);
            });
    }

    void resume_body(std::int32_t stream_id, const boost::system::error_code& error) {
        Stream* stream = find(stream_id);
        if (!stream || error) {
            return;
        }
        stream->body_wait = {};
        const auto& request = *stream->request;
        server_.body_budget_->settle(detail::RequestStorage::body_allowance(*stream->request),
                                     request.input_buffer.capacity());
        session_.consume(stream_id, std::exchange(stream->withheld, 0));
        flush();
    }

    // Handlers and replies.

    void invoke(std::int32_t stream_id, Stream& stream) {
        const auto request = stream.request;
        const ResourceHandler* handler = server_.find_handler(*request);
        if (!handler) {
            // Nothing claims it: over HTTP/1.1 its connection would end; here its stream does.
            stream.failed = true;
            session_.reset(stream_id, NGHTTP2_CANCEL);
            return;
        }
        stream.deadline = deadline_after(content_timeout_);
        // Held until the handler has returned, so that a handler that fails resets its stream
        // before its response's release could take what it wrote for a reply.
        auto& recycler = connection_->responses;
        const std::shared_ptr<Response> response =
            Recycler::share(recycler.take(connection_->socket).release(),
                            Http2Release(this->shared_from_this(), stream_id),
                            std::shared_ptr<Recycler>(connection_, &recycler));
        try {
            (*handler)(response, request);
        } catch (const std::exception&) {
            fail_handler(stream_id, boost::system::errc::operation_canceled);
        } catch (...) {
            fail_handler(stream_id, boost::system::errc::state_not_recoverable);
        }
    }

    void fail_handler(std::int32_t stream_id, boost::system::errc::errc_t reason) {
        if (Stream* stream = find(stream_id); stream && !stream->failed) {
            refuse(stream_id, *stream, boost::system::errc::make_error_code(reason));
        }
    }

    /// The handler wrote bytes that are no HTTP/1.1 reply, or are more or less than one.
    void fail_reply(std::int32_t stream_id, Stream& stream) {
        refuse(stream_id, stream,
               boost::system::errc::make_error_code(boost::system::errc::protocol_error));
    }

    /// Resets the stream for a failure of the server's side, and reports it.
    void refuse(std::int32_t stream_id, Stream& stream, const boost::system::error_code& error) {
        stream.failed = true;
        session_.reset(stream_id, error == boost::asio::error::message_size ||
                                          error == boost::asio::error::timed_out
                                      ? NGHTTP2_CANCEL
                                      : NGHTTP2_INTERNAL_ERROR);
        server_.report(stream.request, error);
        end_send(stream, error);
    }

    /// Feeds what the response holds to the stream's reply, taking it out of the response.
    bool feed(std::int32_t stream_id, Stream& stream, Response& response) {
        const auto data = response.buffer.data();
        detail::H2ReplySink sink{session_, stream_id};
        const bool fed =
            stream.reply.feed({static_cast<const char*>(data.data()), data.size()}, sink);
        response.buffer.consume(data.size());
        return fed;
    }

    // Sends.

    void begin_send(std::int32_t stream_id, typename Queue::Item send) {
        Stream* stream = find(stream_id);
        if (!stream || stream->failed || stream->sending) {
            post_outcome(std::move(send), stream && stream->sending
                                              ? boost::asio::error::in_progress
                                              : boost::asio::error::connection_reset);
            return;
        }
        if (send.step == detail::ReplyStep::file &&
            !detail::file_range_fits(send.file.offset, send.file.length) && send.file.length != 0) {
            post_outcome(std::move(send), boost::asio::error::invalid_argument);
            return;
        }
        if (!feed(stream_id, *stream, *send.response)) {
            post_outcome(std::move(send),
                         boost::system::errc::make_error_code(boost::system::errc::protocol_error));
            fail_reply(stream_id, *stream);
            flush();
            return;
        }
        stream->sending = std::move(send);
        flush();
    }

    /// Sends whose bytes are all out: a file goes on with its next piece, the others are told.
    /// Called while no write is under way, so that what the session no longer holds is written.
    void settle_sends() {
        for (auto& [id, stream] : streams_) {
            if (!stream.sending || session_.queued_body(id) > 0) {
                continue;
            }
            auto& send = *stream.sending;
            if (!is_complete(send)) {
                send_file_piece(id, stream);
                continue;
            }
            end_send(stream, {});
        }
    }

    static bool is_complete(const typename Queue::Item& send) {
        return send.step != detail::ReplyStep::file || send.file.length == 0;
    }

    void send_file_piece(std::int32_t stream_id, Stream& stream) {
        auto& range = stream.sending->file;
        // Read into a buffer that then goes to the session as it is, not copied.
        std::string piece = session_.take_spare();
        piece.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(range.length, detail::h2_file_piece)));
        const auto read =
            detail::read_file_piece(range.descriptor, range.offset, piece.data(), piece.size());
        if (read.error) {
            if (read.error != boost::asio::error::eof) {
                refuse(stream_id, stream, read.error);
                return;
            }
            // Short of what the head promised: the stream cannot end well.
            end_send(stream, read.error);
            return;
        }
        range.offset += read.count;
        range.length -= read.count;
        piece.resize(read.count);
        detail::H2ReplySink sink{session_, stream_id};
        if (!stream.reply.feed_owned(std::move(piece), sink)) {
            fail_reply(stream_id, stream);
        }
    }

    void end_send(Stream& stream, const boost::system::error_code& outcome) {
        if (stream.sending) {
            post_outcome(std::move(*stream.sending), outcome);
            stream.sending.reset();
        }
    }

    /// Tells a send's callback, never before its `send` has returned.
    void post_outcome(typename Queue::Item send, const boost::system::error_code& outcome) {
        if (!send.done) {
            return;
        }
        boost::asio::post(executor(),
                          [self = this->shared_from_this(), send = std::move(send), outcome] {
                              self->server_.finish_send(send.response, send.done, outcome);
                          });
    }

    // Writing.

    void flush() {
        if (writing_ || batching_ || !detail::is_open(*connection_->socket)) {
            return;
        }
        settle_sends();
        for (auto& send : std::exchange(written_, {})) {
            post_outcome(std::move(send), {});
        }
        output_.clear();
        if (!session_.collect_output(output_)) {
            server_.report(
                std::make_shared<Request>(connection_->peer),
                boost::system::errc::make_error_code(boost::system::errc::protocol_error));
            close();
            return;
        }
        if (output_.empty()) {
            if (streams_.empty()) {
                give_back_buffers();
            }
            if (ending_ || session_.finished() || (going_away_ && streams_.empty())) {
                close();
            }
            return;
        }
        writing_ = true;
        boost::asio::async_write(
            *connection_->socket, boost::asio::buffer(output_),
            [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                self->writing_ = false;
                self->server_.guarded(*self->connection_->socket, nullptr, [&] {
                    if (error) {
                        detail::close_at_once(*self->connection_->socket);
                        self->end_all(error);
                        return;
                    }
                    self->flush();
                });
            });
    }

    /// Nothing to send and no stream open: the buffers a large reply grew (up to an output
    /// batch, and a file's piece) go back, so that an idle connection holds little.
    void give_back_buffers() {
        if (output_.capacity() > detail::h2_idle_output) {
            std::string().swap(output_);
        }
        session_.release_spare();
    }

    /// Everything said: a read under way ends, and the connection closes as an HTTP/1.1 one
    /// does once its last reply is out.
    void close() {
        if (closing_) {
            return;
        }
        closing_ = true;
        if (reading_) {
            boost::system::error_code ignored;
            detail::lowest_layer(*connection_->socket).cancel(ignored);
            return;  // the read's end closes it
        }
        ServerBase::close_gracefully(connection_);
        end_all(boost::asio::error::operation_aborted);
    }

    /// The connection is over: sends under way are told, and the streams let go of.
    void end_all(const boost::system::error_code& error) {
        timer_.cancel();
        for (auto& send : std::exchange(written_, {})) {
            post_outcome(std::move(send), error);
        }
        for (auto& [id, stream] : streams_) {
            stream.body_wait.cancel();
            end_send(stream, error);
        }
        streams_.clear();
    }

    // A stop, deadlines.

    /// GOAWAY with the last stream taken; those go on, and the connection closes once they
    /// are done (or the stop's grace ends, and with it the socket).
    void stop() {
        if (going_away_) {
            return;
        }
        going_away_ = true;
        session_.stop();
        flush();
    }

    void became_idle() { idle_deadline_ = deadline_after(idle_timeout_); }

    static clock::time_point deadline_after(detail::Timeout timeout) {
        const auto now = clock::now();
        if (timeout == detail::Timeout::zero() || timeout >= clock::time_point::max() - now) {
            return clock::time_point::max();
        }
        return now + timeout;
    }

    clock::time_point next_deadline() const {
        clock::time_point next = streams_.empty() ? idle_deadline_ : clock::time_point::max();
        for (const auto& [id, stream] : streams_) {
            next = std::min(next, stream.deadline);
        }
        return next;
    }

    void arm_timer() {
        const auto next = next_deadline();
        if (next == clock::time_point::max() || (timer_waiting_ && timer_.expiry() <= next)) {
            return;
        }
        timer_.expires_at(next);
        timer_waiting_ = true;
        timer_.async_wait([weak = this->weak_from_this(),
                           generation = ++timer_generation_](const boost::system::error_code&) {
            const auto self = weak.lock();
            if (self && generation == self->timer_generation_) {
                self->timer_waiting_ = false;
                self->on_deadline();
            }
        });
    }

    void on_deadline() {
        if (closing_) {
            return;
        }
        const auto now = clock::now();
        for (auto& [id, stream] : streams_) {
            if (stream.deadline <= now && !stream.failed) {
                // A body or a reply too slow, a client that never opens its window included.
                refuse(id, stream, boost::asio::error::timed_out);
                stream.deadline = clock::time_point::max();
            }
        }
        if (streams_.empty() && idle_deadline_ <= now) {
            stop();
        }
        flush();
        arm_timer();
    }

    Stream* find(std::int32_t stream_id) {
        const auto found = streams_.find(stream_id);
        return found == streams_.end() ? nullptr : &found->second;
    }

    ServerBase& server_;
    const std::shared_ptr<Connection> connection_;
    detail::H2Session session_;
    std::map<std::int32_t, Stream> streams_;
    /// Streams whose head, or whole request, came in the bytes the session is taking.
    std::vector<std::int32_t> heads_;
    std::vector<std::int32_t> ended_;
    /// Sends whose streams have ended, told once the write under way is out.
    std::vector<typename Queue::Item> written_;
    std::array<char, 16 * 1024> input_;
    std::string output_;
    boost::asio::steady_timer timer_;
    const detail::Timeout content_timeout_;
    const detail::Timeout idle_timeout_;
    clock::time_point idle_deadline_ = clock::time_point::max();
    std::uint64_t timer_generation_ = 0;
    bool timer_waiting_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool batching_ = false;    // handlers of the bytes just read are running: flush after them
    bool ending_ = false;      // the session is done: close once its last frames are out
    bool going_away_ = false;  // GOAWAY sent for a stop or an idle connection
    bool closing_ = false;
};

template <class Socket>
void ServerBase<Socket>::serve_http2(const std::shared_ptr<Connection>& connection) {
    std::make_shared<Http2Connection>(*this, connection)->start();
}

}  // namespace Vantor
