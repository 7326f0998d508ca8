// Fuzzes an HTTP/2 connection of a real server, over loopback, with the handlers of the
// connection fuzzer: the input is a byte giving where to cut the stream in two, then the frames
// a client sends after the connection preface. The server must close the connection after the
// client's end of output, and what it sent (up to a last frame that the close may cut) must be
// HTTP/2 a client can take: whole frames of the types a server sends, on the streams they belong
// to, header blocks that decode (its header compression kept in step across streams) and carry no
// field of one HTTP/1.1 connection, and a body of exactly the length its head declares on every
// stream that ends.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <vantor/detail/h2_preface.hpp>

#include "fuzzed_server.hpp"
#include "loopback_client.hpp"
#include "reply_log.hpp"

namespace {

constexpr auto close_deadline = std::chrono::seconds(10);

[[noreturn]] void fail(const char* what, std::size_t at) {
    std::fprintf(stderr, "h2_connection: %s (frame at byte %zu)\n", what, at);
    std::abort();
}

struct Frame {
    std::uint32_t length;
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream_id;
    std::string_view payload;
};

Frame frame_at(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    Frame frame{};
    frame.length = std::uint32_t{byte(0)} << 16 | std::uint32_t{byte(1)} << 8 | byte(2);
    frame.type = byte(3);
    frame.flags = byte(4);
    frame.stream_id = static_cast<std::int32_t>((std::uint32_t{byte(5)} & 0x7f) << 24 |
                                                std::uint32_t{byte(6)} << 16 |
                                                std::uint32_t{byte(7)} << 8 | byte(8));
    return frame;
}

struct StreamSeen {
    std::string block;  // the header block being gathered, up to END_HEADERS
    bool final_head = false;
    std::optional<std::uint64_t> content_length;
    std::uint64_t data = 0;
    bool ended = false;
    bool reset = false;
};

const char* const connection_fields[] = {"connection", "keep-alive", "proxy-connection",
                                         "transfer-encoding", "upgrade"};

// Decodes a whole header block with the client's decoder; notes the final head's length.
void decode(nghttp2_hd_inflater* inflater, StreamSeen& stream, std::size_t at) {
    auto* in = reinterpret_cast<const std::uint8_t*>(stream.block.data());
    std::size_t left = stream.block.size();
    for (;;) {
        nghttp2_nv field;
        int flags = 0;
        const auto read = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
        if (read < 0) {
            fail("a header block that does not decode", at);
        }
        in += read;
        left -= static_cast<std::size_t>(read);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
            const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
            const std::string_view value(reinterpret_cast<const char*>(field.value),
                                         field.valuelen);
            for (const char* forbidden : connection_fields) {
                if (name == forbidden) {
                    fail("a field of one HTTP/1.1 connection in a reply's head", at);
                }
            }
            if (name == ":status" && value.size() == 3 && value[0] != '1') {
                stream.final_head = true;
            }
            if (name == "content-length") {
                stream.content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
            }
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(inflater);
            break;
        }
        if (read == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) {
            fail("a header block cut short", at);
        }
    }
    stream.block.clear();
}

void check_stream_frame(const Frame& frame, StreamSeen& stream, nghttp2_hd_inflater* inflater,
                        std::size_t at) {
    if (stream.reset ||
        (stream.ended && frame.type != NGHTTP2_RST_STREAM && frame.type != NGHTTP2_WINDOW_UPDATE)) {
        fail("a frame on a stream the server had ended", at);
    }
    const bool ends = (frame.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame.type) {
        case NGHTTP2_HEADERS:
        case NGHTTP2_CONTINUATION:
            stream.block.append(frame.payload);
            if (frame.flags & NGHTTP2_FLAG_END_HEADERS) {
                decode(inflater, stream, at);
            }
            break;
        case NGHTTP2_DATA:
            if (!stream.final_head) {
                fail("DATA before the reply's head", at);
            }
            stream.data += frame.payload.size();
            break;
        case NGHTTP2_RST_STREAM:
            stream.reset = true;
            break;
        default:
            break;
    }
    if (ends && (frame.type == NGHTTP2_HEADERS || frame.type == NGHTTP2_DATA)) {
        stream.ended = true;
        if (stream.content_length && *stream.content_length != stream.data) {
            fail("a reply's body of another length than its head declared", at);
        }
    }
}

// Walks the frames the server sent.
void check_frames(std::string_view received) {
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) {
        std::abort();
    }
    std::map<std::int32_t, StreamSeen> streams;
    std::size_t at = 0;
    for (bool first = true; at + 9 <= received.size(); first = false) {
        Frame frame = frame_at(received.substr(at));
        if (at + 9 + frame.length > received.size()) {
            break;
        }
        frame.payload = received.substr(at + 9, frame.length);
        if (first && frame.type != NGHTTP2_SETTINGS) {
            fail("the server's preface is not SETTINGS", at);
        }
        if (frame.type > NGHTTP2_CONTINUATION || frame.type == NGHTTP2_PUSH_PROMISE ||
            frame.length > 16384) {
            fail("a frame no server sends", at);
        }
        const bool on_connection = frame.type == NGHTTP2_SETTINGS || frame.type == NGHTTP2_PING ||
                                   frame.type == NGHTTP2_GOAWAY;
        if (on_connection != (frame.stream_id == 0) && frame.type != NGHTTP2_WINDOW_UPDATE) {
            fail("a frame on the wrong stream", at);
        }
        if (frame.stream_id != 0) {
            if (frame.stream_id % 2 == 0) {
                fail("a frame on a stream the server cannot have", at);
            }
            check_stream_frame(frame, streams[frame.stream_id], inflater, at);
        }
        at += 9 + frame.length;
    }
    // A last frame may be cut short: the server closes at once on the client's end of output.
    nghttp2_hd_inflate_del(inflater);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vantor_fuzz::ReplyLog log;
    static const unsigned short port = vantor_fuzz::start_fuzzed_server(log, true);
    if (size == 0) {
        return 0;
    }
    const std::string frames(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = frames.empty() ? 0 : data[0] % (frames.size() + 1);

    vantor_fuzz::LoopbackClient client(port);
    const auto local_port = client.local_port();
    if (client.send_all(Vantor::detail::h2_connection_preface) &&
        client.send_all(std::string_view(frames).substr(0, cut))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client.send_all(std::string_view(frames).substr(cut));
    }
    client.finish_sending();
    std::string received;
    if (client.read_until_closed(received, close_deadline) ==
        vantor_fuzz::LoopbackClient::Ending::none) {
        fail("the server did not close the connection after the client's end of output", 0);
    }
    check_frames(received);
    log.forget(local_port);
    return 0;
}
