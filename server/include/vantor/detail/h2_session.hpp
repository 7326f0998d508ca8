#pragma once

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include <vantor/detail/h2_memory.hpp>
#include <vantor/detail/h2_request_head.hpp>
#include <vantor/detail/peer.hpp>
#include <vantor/detail/reply_head_reader.hpp>
#include <vantor/detail/request_pool.hpp>
#include <vantor/request.hpp>

namespace Vantor::detail {

/// The most a DATA frame of this server takes, its head and padding included: the library
/// sends no larger one, whatever frame size the client allows.
inline constexpr std::size_t largest_data_frame = 16 * 1024 + 9 + 256;

/// Output this small grows as a string does; beyond it, to a whole batch at once.
inline constexpr std::size_t small_output = 4 * 1024;

/// The largest body buffer a session keeps for reuse once sent (see H2Session::take_spare).
inline constexpr std::size_t largest_spare = 256 * 1024;

/// What one HTTP/2 connection allows its client.
struct H2Limits {
    /// Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS); more are
    /// refused.
    std::uint32_t max_concurrent_streams = 100;
    /// Largest header list of one request, counted as HTTP/2 counts it (each field's name and
    /// value and 32); a larger one resets its stream. The server's largest head.
    std::uint32_t max_header_list_size = 64 * 1024;
    /// Body bytes a client may send on one stream ahead of what its handler has taken.
    std::uint32_t initial_window_size = 256 * 1024;
    /// And on the whole connection, across its streams.
    std::uint32_t connection_window_size = 1024 * 1024;
    /// The table a client's header compression may fill in this server's memory.
    std::uint32_t header_table_size = 4096;
    /// The table this server's header compression keeps for its replies.
    std::size_t deflate_table_size = 4096;
    /// Streams a client may reset at once, and the resets per second that it earns back:
    /// beyond them the connection ends with GOAWAY (opening streams only to reset them costs
    /// the server work the client never pays for).
    std::uint64_t reset_burst = 200;
    std::uint64_t resets_per_second = 33;
    /// CONTINUATION frames that may follow one HEADERS frame: each costs header decoding.
    std::size_t max_continuations = 8;
    /// Entries in one SETTINGS frame.
    std::size_t max_settings = 32;
    /// Acknowledgements (of SETTINGS and PING) that may wait for a client that does not read.
    std::size_t max_outbound_ack = 1000;
    /// Frames that ask for work and advance no request (PING, SETTINGS, PRIORITY, and DATA
    /// that is empty and does not end its stream) a client may send in one interval; beyond
    /// them the connection ends with GOAWAY.
    std::size_t max_idle_frames = 1000;
    std::chrono::steady_clock::duration idle_frame_interval = std::chrono::seconds(1);
    /// Output collected at once before the session waits for it to be written.
    std::size_t output_batch = 64 * 1024;
};

/// What a session tells its owner. Each call is made from within `receive` (or, for a stream
/// that ends, from any call that makes it end), on the owner's strand. The owner may call the
/// session back from an event (reply, consume, reset), but must not destroy it there.
class H2SessionEvents {
  public:
    /// A request's header block has ended and maps onto `request`.
    virtual void on_request_head(std::int32_t stream_id,
                                 const std::shared_ptr<Request>& request) = 0;
    /// Body bytes of the stream's request, in order; the window grants the client no more
    /// until the owner passes them to `H2Session::consume`.
    virtual void on_request_body(std::int32_t stream_id, const char* data, std::size_t size) = 0;
    /// The client has sent the whole request.
    virtual void on_request_end(std::int32_t stream_id) = 0;
    /// The stream is gone: `error_code` is 0 when both sides ended it, else the reset's code.
    /// Only streams whose head reached the owner are reported.
    virtual void on_stream_close(std::int32_t stream_id, std::uint32_t error_code) = 0;
    /// A stream that the session reset before its request was whole enough to hand over (a
    /// header list too large, or a "host" that contradicts ":authority").
    virtual void on_stream_refused(std::int32_t /*stream_id*/, std::uint32_t /*error_code*/) {}

  protected:
    ~H2SessionEvents() = default;
};

/// One server-side HTTP/2 connection's protocol state, apart from any I/O: bytes received go
/// in through `receive`, bytes to send come out of `collect_output`, requests go up to the
/// owner as events, and replies come down as a head and then body pieces. libnghttp2 does the
/// framing, header compression, stream states and flow control, and checks each request's
/// fields as RFC 9113, 8 asks.
///
/// Flow control follows the owner: body bytes are granted back to the client only as the
/// owner consumes them, so a handler that reads slowly holds its client back. A reply body is
/// sent as the owner supplies it, from the owner's own buffers: the session defers a stream
/// that has nothing to send and takes it up again when more comes.
class H2Session {
  public:
    H2Session(H2SessionEvents& events, Peer peer, const H2Limits& limits)
        : events_(events), peer_(std::move(peer)), limits_(limits) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_option* options = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) {
            throw std::bad_alloc();
        }
        nghttp2_session_callbacks_set_send_callback(callbacks, &H2Session::send_bytes);
        nghttp2_session_callbacks_set_send_data_callback(callbacks, &H2Session::send_data);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                                &H2Session::begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Session::header);
        nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &H2Session::begin_frame);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Session::frame_received);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                                  &H2Session::data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                               &H2Session::stream_closed);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Session::frame_sent);
        if (nghttp2_option_new(&options) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            throw std::bad_alloc();
        }
        // The owner grants the window back as it takes the bytes.
        nghttp2_option_set_no_auto_window_update(options, 1);
        nghttp2_option_set_max_deflate_dynamic_table_size(options, limits.deflate_table_size);
        nghttp2_option_set_stream_reset_rate_limit(options, limits.reset_burst,
                                                   limits.resets_per_second);
        nghttp2_option_set_max_continuations(options, limits.max_continuations);
        nghttp2_option_set_max_settings(options, limits.max_settings);
        nghttp2_option_set_max_outbound_ack(options, limits.max_outbound_ack);
        // Closed streams are kept only for the priority tree, and priorities are not used.
        nghttp2_option_set_no_closed_streams(options, 1);
        const int made = nghttp2_session_server_new3(&session_, callbacks, this, options,
                                                     H2Memory::library_memory());
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) {
            throw std::bad_alloc();
        }

        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.initial_window_size},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_list_size},
            {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, limits.header_table_size},
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
        };
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings,
                                    sizeof settings / sizeof settings[0]) != 0 ||
            nghttp2_session_set_local_window_size(
                session_, NGHTTP2_FLAG_NONE, 0,
                static_cast<std::int32_t>(limits.connection_window_size)) != 0) {
            nghttp2_session_del(session_);
            throw std::invalid_argument("HTTP/2 settings out of range");
        }
    }

    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    ~H2Session() {
        // Its callbacks may still run while it is deleted, and must find no stream.
        closing_ = true;
        nghttp2_session_del(session_);
    }

    /// Takes bytes received. False when the connection is to end: send what `collect_output`
    /// still gives (a GOAWAY, when there is one), then close; `error()` says why when the
    /// library failed. The library may also end the connection on a protocol error by sending
    /// GOAWAY: after each write, `finished()` says when to close.
    bool receive(const char* data, std::size_t size) {
        const auto taken =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
        if (taken < 0) {
            // The library stops at once on these, without a word: the client is told why.
            error_ = static_cast<int>(taken);
            if (!terminated_) {
                terminate(taken == NGHTTP2_ERR_FLOODED ||
                                  taken == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS
                              ? NGHTTP2_ENHANCE_YOUR_CALM
                              : NGHTTP2_PROTOCOL_ERROR);
            }
            return false;
        }
        return !terminated_ && nghttp2_session_want_read(session_) != 0;
    }

    /// Appends to `output` the frames due, up to about `H2Limits::output_batch` bytes; false on
    /// a failure that ends the connection. Call it again once those bytes are written: there
    /// may be more.
    bool collect_output(std::string& output) {
        output_ = &output;
        const int sent = nghttp2_session_send(session_);
        output_ = nullptr;
        if (sent != 0) {
            error_ = sent;
            return false;
        }
        return true;
    }

    /// Whether there are frames to collect now.
    bool wants_output() const { return nghttp2_session_want_write(session_) != 0; }

    /// Neither side has more to say: the connection may close.
    bool finished() const {
        return nghttp2_session_want_read(session_) == 0 &&
               nghttp2_session_want_write(session_) == 0;
    }

    /// The library's error code of the failure that ended the connection, 0 if none did.
    int error() const { return error_; }

    /// The owner has taken `size` body bytes of the stream: the client may send as many more.
    void consume(std::int32_t stream_id, std::size_t size) {
        Stream* stream = find(stream_id);
        if (!stream) {
            return;  // its bytes went back to the connection when it closed
        }
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, stream->unconsumed));
        stream->unconsumed -= size;
        const auto granted = std::min<std::uint64_t>(size, stream->connection_granted);
        stream->connection_granted -= granted;
        nghttp2_session_consume_stream(session_, stream_id, size);
        nghttp2_session_consume_connection(session_, size - static_cast<std::size_t>(granted));
    }

    /// The owner holds `size` body bytes of the stream that it cannot take yet: the connection's
    /// window opens for them at once, so that the other streams go on, and the stream's only
    /// once they are consumed. The stream's window bounds what it holds meanwhile.
    void hold_back(std::int32_t stream_id, std::size_t size) {
        Stream* stream = find(stream_id);
        if (!stream) {
            return;
        }
        size = static_cast<std::size_t>(
            std::min<std::uint64_t>(size, stream->unconsumed - stream->connection_granted));
        stream->connection_granted += size;
        nghttp2_session_consume_connection(session_, size);
    }

    /// Sends a 1xx head, such as 100 Continue, ahead of the reply.
    bool submit_informational(std::int32_t stream_id, int status) {
        const std::string code = std::to_string(status);
        const nghttp2_nv field = make_field(":status", code);
        return find(stream_id) && nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream_id,
                                                         nullptr, &field, 1, nullptr) == 0;
    }

    /// Sends the reply's head. With `has_body`, DATA follows as `send_body` supplies it, up to
    /// its `end`; without, the head ends the stream. False when the stream is gone.
    /// The fields' names may be in any letter case: the library lower-cases them as it copies
    /// them. `status` is from 100 to 599.
    bool submit_reply(std::int32_t stream_id, int status, const ReplyFields& fields,
                      bool has_body) {
        Stream* stream = find(stream_id);
        if (!stream || stream->reply_submitted) {
            return false;
        }
        const char code[3] = {static_cast<char>('0' + status / 100 % 10),
                              static_cast<char>('0' + status / 10 % 10),
                              static_cast<char>('0' + status % 10)};
        boost::container::small_vector<nghttp2_nv, 17> head;
        head.push_back(make_field(":status", {code, sizeof code}));
        head.back().flags = NGHTTP2_NV_FLAG_NO_COPY_NAME;  // a literal, in lower case already
        for (const ReplyField& field : fields) {
            head.push_back(make_field(field.name, field.value));
        }
        nghttp2_data_provider body{};
        body.source.ptr = stream;
        body.read_callback = &H2Session::read_body;
        if (nghttp2_submit_response(session_, stream_id, head.data(), head.size(),
                                    has_body ? &body : nullptr) != 0) {
            return false;
        }
        stream->reply_submitted = true;
        stream->has_body = has_body;
        return true;
    }

    /// Queues reply body bytes, kept until they are sent; `end` ends the stream after them.
    /// False when the stream is gone.
    bool send_body(std::int32_t stream_id, std::string data, bool end) {
        Stream* stream = find(stream_id);
        if (!stream || !stream->has_body || stream->body_end) {
            return false;
        }
        if (!data.empty()) {
            stream->queued += data.size();
            stream->body.push_back(std::move(data));
        }
        stream->body_end = end;
        if (stream->deferred && (stream->queued > 0 || end)) {
            stream->deferred = false;
            nghttp2_session_resume_data(session_, stream_id);
        }
        return true;
    }

    /// A buffer whose bytes have gone out, for the owner to fill with the next body piece: a
    /// file sent piece by piece reuses one buffer instead of allocating and zero-filling each.
    std::string take_spare() {
        std::string spare = std::move(spare_);
        spare_.clear();
        return spare;
    }

    /// Frees the spare buffer: an idle connection keeps none.
    void release_spare() { std::string().swap(spare_); }

    /// Reply body bytes queued and not yet sent on the stream.
    std::size_t queued_body(std::int32_t stream_id) {
        const Stream* stream = find(stream_id);
        return stream ? stream->queued : 0;
    }

    /// Resets the stream with `error_code` (an HTTP/2 error code).
    void reset(std::int32_t stream_id, std::uint32_t error_code) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
    }

    /// A graceful stop: GOAWAY naming the last stream taken, so the client knows which of its
    /// requests will be answered and which to send again elsewhere. The streams under way go
    /// on; the session is finished once they are done.
    void stop() {
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
    }

    /// Ends the connection with GOAWAY and `error_code`, streams under way included.
    void terminate(std::uint32_t error_code) {
        terminated_ = true;
        nghttp2_session_terminate_session(session_, error_code);
    }

    /// Streams open with a request begun, whether or not its head has reached the owner.
    std::size_t open_streams() const { return streams_.size(); }

  private:
    struct Stream {
        explicit Stream(std::shared_ptr<Request> made) : request(std::move(made)), head(*request) {}
        // The library holds its address as the body's source, and `head` one into `request`.
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        std::shared_ptr<Request> request;
        H2RequestHead head;
        std::size_t header_list_size = 0;
        bool head_delivered = false;
        std::uint64_t unconsumed = 0;  // body bytes handed to the owner and not yet consumed
        std::uint64_t connection_granted = 0;  // of those, granted back to the connection
        bool reply_submitted = false;
        bool has_body = false;
        /// Reply bytes to send, from piece `body_front` on, and in it from `body_offset`. A
        /// reply's one or two pieces take no allocation; the list is emptied whenever its
        /// pieces are all sent, which each send waits for before the next.
        boost::container::small_vector<std::string, 2> body;
        std::size_t body_front = 0;
        std::size_t body_offset = 0;
        std::size_t queued = 0;
        bool body_end = false;
        bool deferred = false;  // the library waits for send_body to say there is more
    };

    static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

    static nghttp2_nv make_field(std::string_view name, std::string_view value) {
        nghttp2_nv field{};
        field.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
        field.namelen = name.size();
        field.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
        field.valuelen = value.size();
        field.flags = NGHTTP2_NV_FLAG_NONE;  // copied by the library
        return field;
    }

    Stream* find(std::int32_t stream_id) {
        const auto found = streams_.find(stream_id);
        return found == streams_.end() ? nullptr : &found->second;
    }

    // Counts a frame that advances no request; false once there were too many.
    bool idle_frame_allowed() {
        const auto now = std::chrono::steady_clock::now();
        if (now - idle_frames_since_ >= limits_.idle_frame_interval) {
            idle_frames_since_ = now;
            idle_frames_ = 0;
        }
        return ++idle_frames_ <= limits_.max_idle_frames;
    }

    // The library's callbacks. None lets an exception through the C library: a failure ends
    // the connection instead.
    template <class Step>
    static auto guarded(Step&& step) -> decltype(step()) {
        try {
            return step();
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    // Beyond a few small frames, the output grows once to a whole batch (and the frame that may
    // end it), rather than by doubling, each step copying what it held, whenever a busy spell
    // follows an idle one.
    void make_room(std::size_t more) {
        std::string& output = *output_;
        if (output.size() + more > output.capacity() && output.size() + more > small_output) {
            output.reserve(
                std::max(output.size() + more, limits_.output_batch + largest_data_frame));
        }
    }

    // Keeps the largest buffer sent lately, for take_spare, but none so large that holding it
    // would matter.
    void keep_spare(std::string&& sent) {
        if (sent.capacity() > spare_.capacity() && sent.capacity() <= largest_spare) {
            spare_ = std::move(sent);
        }
    }

    static ssize_t send_bytes(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                              void* user_data) {
        H2Session& session = self(user_data);
        std::string& output = *session.output_;
        if (output.size() >= session.limits_.output_batch) {
            return NGHTTP2_ERR_WOULDBLOCK;
        }
        return guarded([&] {
            session.make_room(length);
            output.append(reinterpret_cast<const char*>(data), length);
            return static_cast<ssize_t>(length);
        });
    }

    static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        H2Session& session = self(user_data);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST ||
            session.closing_) {
            return 0;
        }
        return guarded([&] {
            const std::int32_t stream_id = frame->hd.stream_id;
            session.streams_.emplace(std::piecewise_construct, std::forward_as_tuple(stream_id),
                                     std::forward_as_tuple(make_request(session.peer_)));
            return 0;
        });
    }

    static int header(nghttp2_session* library, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t name_length, const std::uint8_t* value,
                      std::size_t value_length, std::uint8_t, void* user_data) {
        H2Session& session = self(user_data);
        Stream* stream = session.find(frame->hd.stream_id);
        if (!stream || frame->hd.type != NGHTTP2_HEADERS) {
            return 0;
        }
        // Trailer fields count against the same bound, and are dropped.
        stream->header_list_size += name_length + value_length + 32;
        if (stream->header_list_size > session.limits_.max_header_list_size) {
            nghttp2_submit_rst_stream(library, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_ENHANCE_YOUR_CALM);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (stream->head_delivered) {
            return 0;
        }
        return guarded([&] {
            stream->head.add({reinterpret_cast<const char*>(name), name_length},
                             {reinterpret_cast<const char*>(value), value_length});
            return 0;
        });
    }

    static int frame_received(nghttp2_session* library, const nghttp2_frame* frame,
                              void* user_data) {
        H2Session& session = self(user_data);
        const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        switch (frame->hd.type) {
            case NGHTTP2_DATA:
                return session.request_progress(frame->hd.stream_id, ends_stream);
            case NGHTTP2_HEADERS:
                return session.headers_received(library, frame, ends_stream);
            case NGHTTP2_SETTINGS:
                if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
                    session.settings_received(frame->settings);
                }
                return 0;
            default:
                return 0;
        }
    }

    // Counted as each frame starts, since the library drops PRIORITY without a word, and it
    // costs the server as much as the others. (Frames of unknown types reach no callback: the
    // library skips them unread.)
    static int begin_frame(nghttp2_session*, const nghttp2_frame_hd* frame, void* user_data) {
        H2Session& session = self(user_data);
        if (const auto error = session.frame_error(*frame); error != 0 && !session.terminated_) {
            session.terminate(error);
            return 0;
        }
        if (frame->type == NGHTTP2_SETTINGS && (frame->flags & NGHTTP2_FLAG_ACK) == 0) {
            session.note_windows();
        }
        bool idle = false;
        switch (frame->type) {
            case NGHTTP2_DATA:
                idle = frame->length == 0 && (frame->flags & NGHTTP2_FLAG_END_STREAM) == 0;
                break;
            case NGHTTP2_HEADERS:
            case NGHTTP2_RST_STREAM:  // bounded by the library's own reset rate
            case NGHTTP2_WINDOW_UPDATE:
            case NGHTTP2_CONTINUATION:
            case NGHTTP2_GOAWAY:
                break;
            default:  // PING, SETTINGS, PRIORITY, PUSH_PROMISE
                idle = true;
                break;
        }
        if (idle && !session.idle_frame_allowed() && !session.terminated_) {
            session.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
        }
        return 0;
    }

    // What RFC 9113 forbids and the library lets by, as the error code that ends the connection
    // (0 when the frame may go on): PRIORITY on stream 0 (6.3), and HEADERS that open no stream
    // on an id at or below the highest one opened (5.1.1). Streams reset lately are spared:
    // their trailers may still be on their way.
    std::uint32_t frame_error(const nghttp2_frame_hd& frame) {
        if (frame.type == NGHTTP2_PRIORITY) {
            return frame.stream_id == 0 ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_NO_ERROR;
        }
        if (frame.type != NGHTTP2_HEADERS || frame.stream_id % 2 == 0) {
            return NGHTTP2_NO_ERROR;  // the library refuses even ids itself
        }
        if (frame.stream_id > highest_stream_) {
            highest_stream_ = frame.stream_id;
            return NGHTTP2_NO_ERROR;
        }
        const bool open = nghttp2_session_find_stream(session_, frame.stream_id) != nullptr;
        const bool reset_lately = std::find(reset_lately_.begin(), reset_lately_.end(),
                                            frame.stream_id) != reset_lately_.end();
        return open || reset_lately ? NGHTTP2_NO_ERROR : NGHTTP2_PROTOCOL_ERROR;
    }

    // A SETTINGS frame begins: the largest window of a reply under way, against which a new
    // SETTINGS_INITIAL_WINDOW_SIZE is checked once the frame is in.
    void note_windows() {
        largest_window_ = 0;
        for (const auto& entry : streams_) {
            largest_window_ = std::max<std::int64_t>(
                largest_window_,
                nghttp2_session_get_stream_remote_window_size(session_, entry.first));
        }
        initial_window_ =
            nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
    }

    // A change of the initial window that takes a stream's window beyond 2^31-1 is an error of
    // the connection (RFC 9113, 6.9.2); the library resets only the stream.
    void settings_received(const nghttp2_settings& settings) {
        std::int64_t initial = initial_window_;
        for (std::size_t i = 0; i < settings.niv; ++i) {
            if (settings.iv[i].settings_id != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) {
                continue;
            }
            const std::int64_t value = settings.iv[i].value;
            if (largest_window_ + value - initial > NGHTTP2_MAX_WINDOW_SIZE && !terminated_) {
                terminate(NGHTTP2_FLOW_CONTROL_ERROR);
            }
            initial = value;
        }
    }

    int headers_received(nghttp2_session* library, const nghttp2_frame* frame, bool ends_stream) {
        const std::int32_t stream_id = frame->hd.stream_id;
        Stream* stream = find(stream_id);
        if (!stream) {
            return 0;
        }
        if (stream->head_delivered) {
            return request_progress(stream_id, ends_stream);  // trailers
        }
        if (!stream->head.complete()) {
            nghttp2_submit_rst_stream(library, NGHTTP2_FLAG_NONE, stream_id,
                                      NGHTTP2_PROTOCOL_ERROR);
            return 0;
        }
        stream->head_delivered = true;
        return guarded([&] {
            const auto request = stream->request;  // the owner may reset the stream
            events_.on_request_head(stream_id, request);
            return request_progress(stream_id, ends_stream);
        });
    }

    int request_progress(std::int32_t stream_id, bool ends_stream) {
        Stream* stream = find(stream_id);
        if (!ends_stream || !stream || !stream->head_delivered) {
            return 0;
        }
        return guarded([&] {
            events_.on_request_end(stream_id);
            return 0;
        });
    }

    static int data_chunk(nghttp2_session* library, std::uint8_t, std::int32_t stream_id,
                          const std::uint8_t* data, std::size_t length, void* user_data) {
        H2Session& session = self(user_data);
        Stream* stream = session.find(stream_id);
        if (!stream || !stream->head_delivered) {
            nghttp2_session_consume(library, stream_id, length);  // nobody takes them
            return 0;
        }
        stream->unconsumed += length;
        return guarded([&] {
            session.events_.on_request_body(stream_id, reinterpret_cast<const char*>(data), length);
            return 0;
        });
    }

    static int stream_closed(nghttp2_session* library, std::int32_t stream_id,
                             std::uint32_t error_code, void* user_data) {
        H2Session& session = self(user_data);
        if (error_code != NGHTTP2_NO_ERROR) {
            session.reset_lately_[session.resets_noted_++ % session.reset_lately_.size()] =
                stream_id;
        }
        const auto found = session.streams_.find(stream_id);
        if (found == session.streams_.end()) {
            return 0;
        }
        // What the owner never consumed is granted back to the connection, or it would shrink.
        const std::uint64_t unconsumed =
            found->second.unconsumed - found->second.connection_granted;
        const bool known = found->second.head_delivered;
        session.streams_.erase(found);
        if (unconsumed > 0 && !session.closing_) {
            nghttp2_session_consume_connection(library, static_cast<std::size_t>(unconsumed));
        }
        if (session.closing_) {
            return 0;
        }
        return guarded([&] {
            if (known) {
                session.events_.on_stream_close(stream_id, error_code);
            } else {
                session.events_.on_stream_refused(stream_id, error_code);
            }
            return 0;
        });
    }

    // A reply that ends its stream before the request has (RFC 9113, 8.1): the rest of the
    // request is not wanted, and the stream is reset with NO_ERROR, so that the client stops
    // sending and its window goes back to the connection.
    static int frame_sent(nghttp2_session* library, const nghttp2_frame* frame, void*) {
        const bool reply = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        if (reply && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
            nghttp2_session_get_stream_remote_close(library, frame->hd.stream_id) == 0) {
            nghttp2_submit_rst_stream(library, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_NO_ERROR);
        }
        return 0;
    }

    // The library asks for the next DATA frame's length; the bytes go out from our own buffers
    // in send_data, copied once, into the output.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        Stream& stream = *static_cast<Stream*>(source->ptr);
        if (stream.queued == 0 && !stream.body_end) {
            stream.deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        const std::size_t size = std::min(length, stream.queued);
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (size == stream.queued && stream.body_end) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(size);
    }

    static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frame_head,
                         std::size_t length, nghttp2_data_source* source, void* user_data) {
        H2Session& session = self(user_data);
        std::string& output = *session.output_;
        if (output.size() >= session.limits_.output_batch) {
            return NGHTTP2_ERR_WOULDBLOCK;
        }
        return guarded([&] {
            Stream& stream = *static_cast<Stream*>(source->ptr);
            const std::size_t padding = frame->data.padlen;
            session.make_room(9 + padding + length);
            output.append(reinterpret_cast<const char*>(frame_head), 9);
            if (padding > 0) {
                output.push_back(static_cast<char>(padding - 1));
            }
            for (std::size_t left = length; left > 0;) {
                std::string& piece = stream.body[stream.body_front];
                const std::size_t taken = std::min(left, piece.size() - stream.body_offset);
                output.append(piece, stream.body_offset, taken);
                stream.body_offset += taken;
                left -= taken;
                if (stream.body_offset == piece.size()) {
                    session.keep_spare(std::move(piece));
                    stream.body_offset = 0;
                    if (++stream.body_front == stream.body.size()) {
                        stream.body.clear();
                        stream.body_front = 0;
                    }
                }
            }
            stream.queued -= length;
            if (padding > 1) {
                output.append(padding - 1, '\0');
            }
            return 0;
        });
    }

    H2SessionEvents& events_;
    Peer peer_;
    H2Limits limits_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, Stream> streams_;
    std::string* output_ = nullptr;  // where collect_output puts frames, while it runs
    std::string spare_;              // a body buffer sent, see take_spare
    int error_ = 0;
    bool closing_ = false;
    bool terminated_ = false;  // by this session, for a client that broke a limit
    std::size_t idle_frames_ = 0;
    std::int32_t highest_stream_ = 0;
    std::array<std::int32_t, 64> reset_lately_{};
    std::size_t resets_noted_ = 0;
    std::int64_t largest_window_ = 0;
    std::int64_t initial_window_ = 0;
    std::chrono::steady_clock::time_point idle_frames_since_ = std::chrono::steady_clock::now();
};

}  // namespace Vantor::detail
