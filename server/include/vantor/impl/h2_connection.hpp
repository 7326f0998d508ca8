#pragma once

// An HTTP/2 connection: it owns the socket once a connection is known to speak HTTP/2, feeds
// what it reads to the session, and writes what the session has to send, one write at a time.
// Each stream whose request is whole becomes an ordinary request, routed and handled as over
// HTTP/1.1 (a streamed route's handler runs once the head is in, and reads the body as it
// comes); the bytes its handler writes go through a reply stream into HEADERS and DATA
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

#include <vantor/access_record.hpp>
#include <vantor/detail/content_length.hpp>
#include <vantor/detail/error_reply.hpp>
#include <vantor/detail/file_transfer.hpp>
#include <vantor/detail/h2_reply_sink.hpp>
#include <vantor/detail/h2_reply_stream.hpp>
#include <vantor/detail/h2_session.hpp>
#include <vantor/detail/h2_streamed_body.hpp>
#include <vantor/detail/head_facts.hpp>
#include <vantor/detail/in_step.hpp>
#include <vantor/detail/request_pool.hpp>
#include <vantor/detail/socket_transport.hpp>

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
          transport_(*connection_->socket),
          session_(*this, connection_->peer, detail::h2_limits(server.config)),
          timer_(connection_->socket->get_executor()),
          content_timeout_(detail::timeout_from_seconds(server.config.content_timeout)),
          send_idle_timeout_(detail::timeout_from_seconds(server.config.send_idle_timeout)),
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
        if (stream && stream->streamed) {
            stream->streamed->replied();
        }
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

    // What a streamed route's reader tells its stream (detail/h2_streamed_body.hpp).

    /// A read waits for the body: a client that expects it is told to send it now.
    void body_wanted(std::int32_t stream_id) {
        Stream* stream = find(stream_id);
        if (stream && !stream->failed && !stream->reply_begun &&
            std::exchange(stream->wants_continue, false)) {
            session_.submit_informational(stream_id, 100);
            flush();
        }
    }

    /// The handler took `size` bytes: the client may send as many more.
    void body_taken(std::int32_t stream_id, std::size_t size) {
        session_.consume(stream_id, size);
        flush();
    }

    void body_reader_failed(std::int32_t stream_id) {
        fail_handler(stream_id, boost::system::errc::state_not_recoverable);
        flush();
    }

  private:
    using StreamedBody = detail::H2StreamedBody<Http2Connection>;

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
        /// The route's limits, or the server's.
        std::uint64_t max_content_length = 0;
        detail::Timeout content_timeout{};
        /// A streamed route's handler, chosen by the head, and the reader it was given.
        const StreamedHandler* streamed_handler = nullptr;
        std::shared_ptr<StreamedBody> streamed;
        bool body_complete = false;
        bool body_fed = false;  // listed in fed_
        /// The server's own answer, a 413, that takes the place of the handler's.
        unsigned refusal = 0;
        bool invoked = false;      // a handler has been called
        bool reply_begun = false;  // the handler's first bytes reached the stream
        boost::system::error_code failure;
        // For the access log.
        std::chrono::steady_clock::time_point started;
        unsigned status = 0;
        std::uint64_t bytes_sent = 0;
    };

    // The session's events.

    void on_request_head(std::int32_t stream_id, const std::shared_ptr<Request>& request) override {
        const auto& config = server_.config;
        auto& stream = streams_
                           .emplace(std::piecewise_construct, std::forward_as_tuple(stream_id),
                                    std::forward_as_tuple(request, config.max_head_size))
                           .first->second;
        const RouteLimits* limits = server_.limits_for(*request);
        stream.max_content_length = limits && limits->max_content_length
                                        ? *limits->max_content_length
                                        : config.max_content_length;
        stream.content_timeout = limits && limits->content_timeout
                                     ? detail::timeout_from_seconds(*limits->content_timeout)
                                     : content_timeout_;
        stream.deadline = deadline_after(stream.content_timeout);
        const auto declared = detail::declared_content_length(request->headers);
        if (stream.max_content_length != 0 && declared.length > stream.max_content_length) {
            refuse_body(stream_id, stream, 0);
            return;
        }
        if (!server_.streamed_resources.empty()) {
            stream.streamed_handler =
                ServerBase::match_route(server_.streamed_resources, *request, request->method,
                                        server_.routed_length(request->path));
        }
        stream.wants_continue =
            config.send_continue && detail::expects_continue(request->headers, request->version);
        heads_.push_back(stream_id);
    }

    void on_request_body(std::int32_t stream_id, const char* data, std::size_t size) override {
        Stream* stream = find(stream_id);
        if (!stream || stream->failed) {
            session_.consume(stream_id, size);
            return;
        }
        if (stream->refusal != 0 || (stream->streamed && stream->streamed->replied_before_end())) {
            // Answered already: the rest is dropped, and the stream's window stays shut.
            session_.hold_back(stream_id, size);
            return;
        }
        stream->body_size += size;
        if (stream->max_content_length != 0 && stream->body_size > stream->max_content_length) {
            refuse_body(stream_id, *stream, size);
            return;
        }
        auto& buffer = stream->request->input_buffer;
        buffer.commit(
            boost::asio::buffer_copy(buffer.prepare(size), boost::asio::buffer(data, size)));
        if (stream->streamed_handler) {
            hold_for_reader(stream_id, *stream, size);
            return;
        }
        take_body(stream_id, *stream, size);
    }

    void on_request_end(std::int32_t stream_id) override {
        Stream* stream = find(stream_id);
        if (!stream || !stream->streamed_handler || stream->refusal != 0) {
            ended_.push_back(stream_id);
            return;
        }
        // The handler runs already, or with the head: its reads are told of the end, and the
        // reply has a deadline of its own from here.
        stream->body_complete = true;
        stream->deadline = deadline_after(stream->content_timeout);
        tell_reader(stream_id, *stream);
    }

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
        if (stream.streamed) {
            stream.streamed->fail(whole ? boost::asio::error::operation_aborted
                                        : boost::asio::error::connection_reset);
        }
        if (server_.access_log && stream.invoked) {
            log_access(stream, whole            ? boost::system::error_code()
                               : stream.failure ? stream.failure
                                                : boost::asio::error::connection_reset);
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
        transport_.async_read_some(boost::asio::buffer(input_),
                                   [self = this->shared_from_this()](
                                       const boost::system::error_code& error, std::size_t count) {
                                       self->reading_ = false;
                                       self->server_.guarded(*self->connection_->socket, nullptr,
                                                             [&] { self->on_read(error, count); });
                                   });
    }

    void on_read(const boost::system::error_code& error, std::size_t count) {
        connection_->count_received(count);
        if (closing_) {
            transport_.close_gracefully(connection_);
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
        each_listed(heads_, [this](std::int32_t id) {
            Stream* stream = find(id);
            if (!stream || stream->failed || stream->refusal != 0) {
                return;
            }
            if (stream->streamed_handler) {
                invoke_streamed(id, *stream);
            } else if (stream->wants_continue) {
                session_.submit_informational(id, 100);
            }
        });
        each_listed(ended_, [this](std::int32_t id) {
            if (Stream* stream = find(id); stream && !stream->failed && !stream->invoked) {
                invoke(id, *stream);
            }
        });
        // Streamed bodies that grew or ended: a read waiting takes what came.
        each_listed(fed_, [this](std::int32_t id) {
            if (Stream* stream = find(id); stream && stream->streamed) {
                stream->body_fed = false;
                stream->streamed->received(stream->body_complete);
            }
        });
        batching_ = false;
        flush();
        if (!ending_ && !closing_ && detail::is_open(*connection_->socket)) {
            read();
        }
        arm_timer();
    }

    /// Calls `step` for each id of `ids`, those added meanwhile included, then empties it,
    /// keeping its storage for the next bytes read.
    template <class Step>
    static void each_listed(std::vector<std::int32_t>& ids, const Step& step) {
        for (std::size_t index = 0; index < ids.size(); ++index) {
            step(ids[index]);
        }
        ids.clear();
    }

    // Bodies.

    /// A body beyond its limit: with error replies, and no handler called yet, the server
    /// answers 413 in the handler's place (and the rest of the body is not taken); otherwise
    /// the stream is reset.
    void refuse_body(std::int32_t stream_id, Stream& stream, std::size_t size) {
        if (!server_.config.send_error_replies || stream.invoked) {
            session_.consume(stream_id, size);
            refuse(stream_id, stream, boost::asio::error::message_size);
            return;
        }
        session_.hold_back(stream_id, size);
        stream.refusal = 413;
        server_.report(stream.request, boost::asio::error::message_size);
        ended_.push_back(stream_id);  // answered with the requests at hand
    }

    /// Bytes of a streamed body wait in the request's buffer for the handler to read them:
    /// only the connection's window opens for them now, so that the other streams go on, and
    /// the stream's opens as the handler reads. The stream's window bounds what waits.
    void hold_for_reader(std::int32_t stream_id, Stream& stream, std::size_t size) {
        if (const auto& budget = server_.body_budget_) {
            budget->settle(detail::RequestStorage::body_allowance(*stream.request),
                           stream.request->input_buffer.capacity());
        }
        session_.hold_back(stream_id, size);
        tell_reader(stream_id, stream);
    }

    void tell_reader(std::int32_t stream_id, Stream& stream) {
        if (!std::exchange(stream.body_fed, true)) {
            fed_.push_back(stream_id);
        }
    }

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
        if (stream.refusal != 0) {
            run_handler(stream_id, stream,
                        [status = stream.refusal](const std::shared_ptr<Response>& response,
                                                  const std::shared_ptr<Request>&) {
                            detail::write_error_reply(*response, status, true);
                        });
            return;
        }
        const ResourceHandler* handler = server_.find_handler(*stream.request);
        if (!handler) {
            // Nothing claims it: over HTTP/1.1 its connection would end; here its stream does.
            stream.failed = true;
            session_.reset(stream_id, NGHTTP2_CANCEL);
            return;
        }
        run_handler(stream_id, stream, *handler);
    }

    /// A streamed route's handler, called with the head: it reads the body as it comes.
    void invoke_streamed(std::int32_t stream_id, Stream& stream) {
        stream.streamed =
            std::make_shared<StreamedBody>(this->weak_from_this(), executor(), stream_id,
                                           stream.request, server_.config.streamed_read_ahead);
        run_handler(
            stream_id, stream,
            [&handler = *stream.streamed_handler, body = stream.streamed](
                const std::shared_ptr<Response>& response,
                const std::shared_ptr<Request>& request) { handler(response, request, body); });
    }

    template <class Handler>
    void run_handler(std::int32_t stream_id, Stream& stream, const Handler& handler) {
        const auto request = stream.request;
        stream.invoked = true;
        stream.deadline = deadline_after(stream.content_timeout);
        if (server_.access_log) {
            stream.started = std::chrono::steady_clock::now();
        }
        // Held until the handler has returned, so that a handler that fails resets its stream
        // before its response's release could take what it wrote for a reply.
        auto& recycler = connection_->responses;
        const std::shared_ptr<Response> response =
            Recycler::share(recycler.take(connection_->socket).release(),
                            Http2Release(this->shared_from_this(), stream_id),
                            std::shared_ptr<Recycler>(connection_, &recycler));
        try {
            handler(response, request);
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
        stream.failure = error;
        if (stream.streamed) {
            stream.streamed->fail(error);
        }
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
        const std::string_view bytes{static_cast<const char*>(data.data()), data.size()};
        detail::H2ReplySink sink{session_, stream_id};
        tally(stream, bytes);
        const bool fed = stream.reply.feed(bytes, sink);
        response.buffer.consume(data.size());
        return fed;
    }

    /// Counts the handler's bytes that the stream takes, for the access log: the status from
    /// the first, and all of them as the handler wrote them.
    void tally(Stream& stream, std::string_view bytes) {
        stream.reply_begun = stream.reply_begun || !bytes.empty();
        if (!server_.access_log) {
            return;
        }
        if (stream.bytes_sent == 0) {
            stream.status = detail::status_of_reply(bytes);
        }
        stream.bytes_sent += bytes.size();
    }

    void log_access(const Stream& stream, const boost::system::error_code& error) {
        server_.log_access(*stream.request, stream.status, stream.bytes_sent, stream.started,
                           error);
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
        if (stream->request->method == "HEAD") {
            // A reply to HEAD sends no file either.
            send.step = detail::ReplyStep::bytes;
        }
        if (send_idle_timeout_ != detail::Timeout::zero()) {
            // Each send renews the reply's deadline.
            stream->deadline = deadline_after(send_idle_timeout_);
            arm_timer();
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
        if (server_.access_log) {
            stream.bytes_sent += read.count;
        }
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
        transport_.async_write(
            boost::asio::buffer(output_),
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
        transport_.release_buffers();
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
        transport_.close_gracefully(connection_);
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
            if (stream.streamed) {
                stream.streamed->fail(error);
            }
            if (server_.access_log && stream.invoked) {
                log_access(stream, error);
            }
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
    /// Reads and writes the connection: the socket, or over TLS the session driven directly.
    typename detail::H2Transport<Socket>::type transport_;
    detail::H2Session session_;
    std::map<std::int32_t, Stream> streams_;
    /// Streams whose head, or whole request, came in the bytes the session is taking.
    std::vector<std::int32_t> heads_;
    std::vector<std::int32_t> ended_;  // whole, or answered by the server itself
    std::vector<std::int32_t> fed_;    // streamed bodies that grew or ended
    /// Sends whose streams have ended, told once the write under way is out.
    std::vector<typename Queue::Item> written_;
    std::array<char, 16 * 1024> input_;
    std::string output_;
    boost::asio::steady_timer timer_;
    const detail::Timeout content_timeout_;
    const detail::Timeout send_idle_timeout_;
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
