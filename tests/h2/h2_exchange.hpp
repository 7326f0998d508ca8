/*
 * Drives a server session without sockets: requests submitted to the client become bytes, the pump
 * hands them to the server, and the replies come back through the client's callbacks. Both ends
 * file what they observe in maps keyed by stream id, which tests read afterwards. Submitting on
 * the client only queues frames, so nothing reaches the server until the pump runs or the client's
 * output is carried over by hand. Raw frames can also be fed straight to the server, past the
 * client's own protocol checks.
 */
#pragma once

// An HTTP/2 server session and a client that talk in memory: a client session of libnghttp2
// (its own, independent reading of the protocol), an owner that records what the server session
// tells it, and a pump that carries bytes both ways until both are quiet.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vantor/detail/h2_session.hpp>

namespace h2_test {

using Vantor::Request;
using Vantor::detail::H2Limits;
using Vantor::detail::H2Session;
using Vantor::detail::H2SessionEvents;

/// What the server session told its owner about one stream.
struct ServerStream {
    std::shared_ptr<Request> request;
    std::string body;
    bool ended = false;
    bool closed = false;
    // Zero is also HTTP/2's NO_ERROR, so this says something only once closed is true.
    std::uint32_t close_code = 0;
};

/// The owner: records every event; by default takes body bytes at once (consumes them).
class RecordingOwner : public H2SessionEvents {
  public:
    void on_request_head(std::int32_t stream_id, const std::shared_ptr<Request>& request) override {
        streams[stream_id].request = request;
        heads.push_back(stream_id);
    }
    void on_request_body(std::int32_t stream_id, const char* data, std::size_t size) override {
        streams[stream_id].body.append(data, size);
        // With consume_at_once off the bytes are recorded but not reported as consumed, which
        // leaves it to the test to call consume on the session.
        if (consume_at_once) {
            session->consume(stream_id, size);
        }
    }
    void on_request_end(std::int32_t stream_id) override {
        // Set before the hook runs, so on_end finds the record complete and may look it up by the
        // stream id.
        streams[stream_id].ended = true;
        if (on_end) {
            on_end(stream_id);
        }
    }
    void on_stream_close(std::int32_t stream_id, std::uint32_t error_code) override {
        streams[stream_id].closed = true;
        streams[stream_id].close_code = error_code;
    }
    // Kept apart from streams, so a refusal by itself makes no entry there.
    void on_stream_refused(std::int32_t stream_id, std::uint32_t error_code) override {
        refused[stream_id] = error_code;
    }

    // Not owned. It must be set before body bytes arrive, because on_request_body uses it
    // unchecked while consume_at_once is on; Exchange does so in its constructor.
    H2Session* session = nullptr;
    bool consume_at_once = true;
    std::function<void(std::int32_t)> on_end;
    std::map<std::int32_t, ServerStream> streams;
    std::vector<std::int32_t> heads;  // in arrival order
    std::map<std::int32_t, std::uint32_t> refused;
};

/// What the client saw of one of its streams.
struct ClientStream {
    std::string status;
    std::vector<std::pair<std::string, std::string>> fields;  // of the final head
    std::vector<std::string> informational;                   // 1xx statuses
    std::string body;
    bool closed = false;
    std::uint32_t close_code = 0;

    std::string field(std::string_view name) const {
        for (const auto& [field_name, value] : fields) {
            if (field_name == name) {
                return value;
            }
        }
        return "<none>";
    }
};

/// A client session of libnghttp2 over memory.
class Client {
  public:
    // The session copies the callback table, which is why the table can be deleted right after.
    // SETTINGS is queued here because it has to be the first frame a client sends.
    Client() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Client::header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Client::data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Client::closed);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Client::frame);
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    // The session holds this object's address as its user data and is deleted by the destructor,
    // so a copy would report to the wrong client and delete the session twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { nghttp2_session_del(session_); }

    using Fields = std::vector<std::pair<std::string, std::string>>;

    /// Submits a request; `body` goes as DATA when not empty, ending the stream.
    std::int32_t request(const Fields& fields, std::string body = {}) {
        // These entries only point into `fields`, which lives through the submit call. Without the
        // no-copy flags nghttp2 makes its own copies there, and it doesn't write through the
        // pointers.
        std::vector<nghttp2_nv> head;
        for (const auto& [name, value] : fields) {
            head.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                            name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // On the heap, so the address given to the provider stays the same when the pointer moves
        // into uploads_ and when that vector grows.
        auto upload = std::make_unique<Upload>(Upload{std::move(body), 0});
        nghttp2_data_provider provider{};
        provider.source.ptr = upload.get();
        provider.read_callback = &Client::read_upload;
        const bool has_body = !upload->data.empty();
        // A null provider ends the stream with the request head. The result is the new stream's
        // id, odd for a client (1, 3, 5), or a negative nghttp2 error code.
        const std::int32_t id = nghttp2_submit_request(session_, nullptr, head.data(), head.size(),
                                                       has_body ? &provider : nullptr, nullptr);
        // The session reads the body later, while output() runs, so the upload is kept as long as
        // the client.
        uploads_.push_back(std::move(upload));
        return id;
    }

    // Pseudo-header fields must precede regular ones, so `more` goes at the end.
    static Fields get(const std::string& path, Fields more = {}) {
        Fields fields = {{":method", "GET"},
                         {":scheme", "https"},
                         {":authority", "example.org"},
                         {":path", path}};
        fields.insert(fields.end(), more.begin(), more.end());
        return fields;
    }

    // Only queues the frame; it leaves with the next output().
    void reset(std::int32_t stream_id, std::uint32_t code = NGHTTP2_CANCEL) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, code);
    }

    nghttp2_session* session() { return session_; }

    /// Bytes the client wants to send.
    std::string output() {
        std::string bytes;
        for (;;) {
            const std::uint8_t* data = nullptr;
            // The returned memory is valid only until the next call on the session, so it is
            // copied at once. Zero means nothing is left to send, and a negative error ends the
            // loop too.
            const auto size = nghttp2_session_mem_send(session_, &data);
            if (size <= 0) {
                return bytes;
            }
            bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        }
    }

    void input(const std::string& bytes) {
        const ssize_t taken = nghttp2_session_mem_recv(
            session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // A negative error code from nghttp2 fails this as well, so a server that breaks the
        // protocol badly enough shows up here.
        EXPECT_EQ(taken, static_cast<ssize_t>(bytes.size()));
    }

    std::map<std::int32_t, ClientStream> streams;
    bool goaway = false;
    // Starts at -1 because 0 is a real value in GOAWAY: no stream was processed.
    std::int32_t goaway_last_stream = -1;
    std::uint32_t goaway_code = 0;

  private:
    struct Upload {
        std::string data;
        std::size_t sent;
    };

    static Client& self(void* user_data) { return *static_cast<Client*>(user_data); }

    // Called once per field, not once per head, so a stream's record builds up over many calls.
    // Name and value are borrowed from the library and copied.
    static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user_data) {
        ClientStream& stream = self(user_data).streams[frame->hd.stream_id];
        const std::string field_name(reinterpret_cast<const char*>(name), name_length);
        const std::string field_value(reinterpret_cast<const char*>(value), value_length);
        if (field_name == ":status") {
            // Sorts by the first digit: "103" joins the informational list, while "200" becomes
            // the status.
            if (field_value[0] == '1') {
                stream.informational.push_back(field_value);
            } else {
                stream.status = field_value;
            }
        } else {
            stream.fields.emplace_back(field_name, field_value);
        }
        return 0;
    }
    // One body may arrive over many calls, so the pieces are appended. Returning 0 lets the
    // session go on; another value would report a failed callback.
    static int data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                    const std::uint8_t* data, std::size_t length, void* user_data) {
        self(user_data).streams[stream_id].body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }
    static int closed(nghttp2_session*, std::int32_t stream_id, std::uint32_t code,
                      void* user_data) {
        ClientStream& stream = self(user_data).streams[stream_id];
        stream.closed = true;
        stream.close_code = code;
        return 0;
    }
    // Heads, bodies and closes have callbacks of their own, so only GOAWAY is picked out. A later
    // GOAWAY overwrites an earlier one.
    static int frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            Client& client = self(user_data);
            client.goaway = true;
            client.goaway_last_stream = frame->goaway.last_stream_id;
            client.goaway_code = frame->goaway.error_code;
        }
        return 0;
    }
    // Copies as much as fits and remembers the position. With 20000 bytes and a length of 16384,
    // the first call gives 16384 and the second the other 3616 along with the end flag, which ends
    // the stream.
    static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                               std::size_t length, std::uint32_t* flags,
                               nghttp2_data_source* source, void*) {
        Upload& upload = *static_cast<Upload*>(source->ptr);
        const std::size_t size = std::min(length, upload.data.size() - upload.sent);
        std::copy_n(upload.data.data() + upload.sent, size, buffer);
        upload.sent += size;
        if (upload.sent == upload.data.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(size);
    }

    nghttp2_session* session_ = nullptr;
    std::vector<std::unique_ptr<Upload>> uploads_;
};

/// The value of the first field named `name`, or "<none>".
inline std::string field(const Vantor::HeaderMap& headers, const std::string& name) {
    const auto found = headers.find(name);
    return found == headers.end() ? "<none>" : found->second;
}

/// A raw frame, for what a well-behaved client session would not send.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                         std::string_view payload = {}) {
    std::string bytes;
    // HTTP/2's nine-byte frame header, high byte first: a 24-bit length, the type, the flags and
    // the stream id. A payload of 300 bytes gives the length bytes 0, 1 and 44, as each cast keeps
    // the low eight bits.
    const auto length = static_cast<std::uint32_t>(payload.size());
    bytes.push_back(static_cast<char>(length >> 16));
    bytes.push_back(static_cast<char>(length >> 8));
    bytes.push_back(static_cast<char>(length));
    bytes.push_back(static_cast<char>(type));
    bytes.push_back(static_cast<char>(flags));
    // The mask clears the reserved top bit, leaving a 31-bit stream id.
    bytes.push_back(static_cast<char>((stream_id >> 24) & 0x7f));
    bytes.push_back(static_cast<char>(stream_id >> 16));
    bytes.push_back(static_cast<char>(stream_id >> 8));
    bytes.push_back(static_cast<char>(stream_id));
    bytes.append(payload);
    return bytes;
}

/// A server session with its recording owner, and a client, wired in memory.
struct Exchange {
    // The session is built with the owner, and the owner then gets the pointer back to it; both
    // must be in place before any bytes are received.
    explicit Exchange(const H2Limits& limits = {}) : server(owner, {"192.0.2.1", 4321}, limits) {
        owner.session = &server;
    }

    /// Carries bytes both ways until neither side has any; false when the server asked to
    /// end the connection. Every batch the server gives stays within its output bound.
    bool pump() {
        bool open = true;
        // The cap turns an endless back-and-forth into a test failure instead of a hang.
        for (int round = 0; round < 10000; ++round) {
            const std::string to_server = client.output();
            // After the server asks to end, client output is still drained but dropped, so the
            // loop can go quiet while the server's last bytes are delivered.
            if (!to_server.empty() && open) {
                open = server.receive(to_server.data(), to_server.size());
            }
            std::string to_client;
            EXPECT_TRUE(server.collect_output(to_client));
            largest_batch = std::max(largest_batch, to_client.size());
            if (!to_client.empty()) {
                client.input(to_client);
            }
            // Both sides must be silent in the same round, because input to either may have queued
            // an answer that shows only in the next one.
            if (to_server.empty() && to_client.empty()) {
                return open && !server.finished();
            }
        }
        ADD_FAILURE() << "the exchange never went quiet";
        return open;
    }

    /// Sends raw bytes to the server; false when it asked to end the connection.
    bool raw(const std::string& bytes) { return server.receive(bytes.data(), bytes.size()); }

    /// Replies on the stream with `status` and `body`, in one piece.
    void reply(std::int32_t stream_id, int status, std::string body,
               Vantor::detail::ReplyFields fields = {}) {
        // The last argument says whether a body follows, so an empty body makes the head the whole
        // reply. A failed ASSERT leaves only this function, and the calling test goes on.
        ASSERT_TRUE(server.submit_reply(stream_id, status, fields, !body.empty()));
        if (!body.empty()) {
            ASSERT_TRUE(server.send_body(stream_id, std::move(body), true));
        }
    }

    // Declared before the server, so the owner exists when the session is built and outlives it on
    // destruction.
    RecordingOwner owner;
    H2Session server;
    Client client;
    // The biggest output the server gave in one round of any pump so far, for tests to hold
    // against its bound.
    std::size_t largest_batch = 0;
};

}  // namespace h2_test
