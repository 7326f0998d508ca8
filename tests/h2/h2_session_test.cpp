// The HTTP/2 session driven in memory by a client session of libnghttp2 and by raw frames:
// requests up, replies down, flow control both ways, and the limits that end streams and
// connections.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h2_exchange.hpp"

namespace {

using h2_test::Client;
using h2_test::Exchange;
using h2_test::field;
using h2_test::frame;
using Vantor::detail::H2Limits;
using Vantor::detail::ReplyField;

constexpr std::uint8_t data_frame = 0x0;
constexpr std::uint8_t headers_frame = 0x1;
constexpr std::uint8_t continuation_frame = 0x9;
constexpr std::uint8_t end_stream = 0x1;
constexpr std::uint8_t end_headers = 0x4;
constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A client's opening: the preface and an empty SETTINGS frame.
std::string opening() {
    return std::string(preface) + frame(0x4, 0, 0);
}

// HPACK for GET https://example.org/ from the static table alone: :method GET, :scheme https,
// :path /, and :authority as a literal without indexing.
std::string get_block() {
    return std::string("\x82\x87\x84\x01\x0b", 5) + "example.org";
}

// HPACK: a field as a literal without indexing, with a new name (both shorter than 127).
std::string literal(std::string_view name, std::string_view value) {
    std::string block(1, '\0');
    block.push_back(static_cast<char>(name.size()));
    block.append(name);
    block.push_back(static_cast<char>(value.size()));
    block.append(value);
    return block;
}

// The error code of the GOAWAY among the frames the server sends now; -1 without one.
std::int64_t goaway_code(Exchange& exchange) {
    std::string output;
    while (exchange.server.wants_output()) {
        const std::size_t before = output.size();
        EXPECT_TRUE(exchange.server.collect_output(output));
        if (output.size() == before) {
            break;
        }
    }
    for (std::size_t at = 0; at + 9 <= output.size();) {
        const auto byte = [&](std::size_t offset) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(output[at + offset]));
        };
        const std::uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        if (byte(3) == 0x7 && length >= 8) {
            return byte(13) << 24 | byte(14) << 16 | byte(15) << 8 | byte(16);
        }
        at += 9 + length;
    }
    return -1;
}

H2Limits windows(std::uint32_t stream, std::uint32_t connection) {
    H2Limits limits;
    limits.initial_window_size = stream;
    limits.connection_window_size = connection;
    return limits;
}

Client::Fields upload_fields() {
    auto fields = Client::get("/upload");
    fields[0].second = "POST";
    return fields;
}

// A POST of `size` bytes whose body the owner leaves untaken: it stops at the stream's window.
std::int32_t stalled_upload(Exchange& exchange, std::size_t size) {
    exchange.owner.consume_at_once = false;
    const auto id = exchange.client.request(upload_fields(), std::string(size, 'u'));
    EXPECT_TRUE(exchange.pump());
    return id;
}

TEST(H2Session, GetMapsOntoARequestAndTheReplyArrivesInPieces) {
    Exchange exchange;
    const auto id = exchange.client.request(
        Client::get("/info?x=1", {{"user-agent", "test"}, {"cookie", "a=1"}, {"cookie", "b=2"}}));
    ASSERT_TRUE(exchange.pump());

    ASSERT_EQ(exchange.owner.heads, std::vector<std::int32_t>{id});
    const auto& seen = exchange.owner.streams[id];
    ASSERT_TRUE(seen.ended);
    const Vantor::Request& request = *seen.request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/info?x=1");
    EXPECT_EQ(request.version, "2");
    EXPECT_EQ(field(request.headers, "host"), "example.org");
    EXPECT_EQ(field(request.headers, "user-agent"), "test");
    EXPECT_EQ(request.headers.count("cookie"), 1u);
    EXPECT_EQ(field(request.headers, "cookie"), "a=1; b=2");
    EXPECT_EQ(request.headers.count(":path"), 0u);
    EXPECT_EQ(request.remote_address, "192.0.2.1");
    EXPECT_EQ(request.remote_port, 4321);

    // The head first, then the body as the owner supplies it, the stream deferred between.
    ASSERT_TRUE(exchange.server.submit_reply(id, 200, {{"content-type", "text/plain"}}, true));
    ASSERT_TRUE(exchange.pump());
    EXPECT_EQ(exchange.client.streams[id].status, "200");
    EXPECT_FALSE(exchange.client.streams[id].closed);
    ASSERT_TRUE(exchange.server.send_body(id, "hel", false));
    ASSERT_TRUE(exchange.pump());
    ASSERT_TRUE(exchange.server.send_body(id, "", false));
    ASSERT_TRUE(exchange.pump());
    EXPECT_EQ(exchange.client.streams[id].body, "hel");
    ASSERT_TRUE(exchange.server.send_body(id, "lo", true));
    ASSERT_TRUE(exchange.pump());

    const auto& reply = exchange.client.streams[id];
    EXPECT_EQ(reply.field("content-type"), "text/plain");
    EXPECT_EQ(reply.body, "hello");
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.close_code, NGHTTP2_NO_ERROR);
    EXPECT_TRUE(exchange.owner.streams[id].closed);
    EXPECT_EQ(exchange.owner.streams[id].close_code, NGHTTP2_NO_ERROR);
    EXPECT_FALSE(exchange.server.send_body(id, "late", true));
    EXPECT_EQ(exchange.server.open_streams(), 0u);
}

TEST(H2Session, InformationalHeadThenAReplyWithoutBody) {
    Exchange exchange;
    const auto id = exchange.client.request(Client::get("/"));
    ASSERT_TRUE(exchange.pump());
    ASSERT_TRUE(exchange.server.submit_informational(id, 100));
    ASSERT_TRUE(exchange.server.submit_reply(id, 204, {}, false));
    ASSERT_TRUE(exchange.pump());
    const auto& reply = exchange.client.streams[id];
    EXPECT_EQ(reply.informational, std::vector<std::string>{"100"});
    EXPECT_EQ(reply.status, "204");
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.close_code, NGHTTP2_NO_ERROR);
}

TEST(H2Session, AnUnreadBodyHoldsTheClientBackAtTheWindow) {
    H2Limits limits;
    limits.initial_window_size = 64 * 1024;
    limits.connection_window_size = 128 * 1024;
    Exchange exchange(limits);
    exchange.owner.consume_at_once = false;
    const std::string body(1024 * 1024, 'b');
    auto fields = Client::get("/upload");
    fields[0].second = "POST";
    const auto id = exchange.client.request(fields, body);
    ASSERT_TRUE(exchange.pump());

    // Not a byte beyond the stream's window, however long the exchange goes on.
    auto& seen = exchange.owner.streams[id];
    EXPECT_EQ(seen.body.size(), limits.initial_window_size);
    ASSERT_TRUE(exchange.pump());
    EXPECT_EQ(seen.body.size(), limits.initial_window_size);

    // Taken a piece at a time, the rest follows, never more than a window ahead.
    std::size_t consumed = 0;
    for (int round = 0; round < 1000 && !seen.ended; ++round) {
        exchange.server.consume(id, 16 * 1024);
        consumed += 16 * 1024;
        ASSERT_TRUE(exchange.pump());
        ASSERT_LE(seen.body.size(), consumed + limits.initial_window_size);
    }
    ASSERT_TRUE(seen.ended);
    EXPECT_EQ(seen.body, body);

    // The reply, larger than the client's own window (65535), comes under its flow control.
    const std::string reply(3 * 1024 * 1024 + 7, 'r');
    exchange.reply(id, 200, reply);
    ASSERT_TRUE(exchange.pump());
    EXPECT_EQ(exchange.client.streams[id].body, reply);
    EXPECT_LE(exchange.largest_batch, limits.output_batch + 16 * 1024 + 9);
}

// A reply that ends before the request's body does resets the stream with NO_ERROR: the
// client stops sending, and what its stream held goes back to the connection, so that the next
// stream may send a body as large as the connection's window.
TEST(H2Session, AnEarlyReplyEndsTheRequestWithNoError) {
    const H2Limits limits = windows(64 * 1024, 96 * 1024);
    Exchange exchange(limits);
    const auto early = stalled_upload(exchange, 1024 * 1024);
    ASSERT_EQ(exchange.owner.streams[early].body.size(), limits.initial_window_size);

    exchange.reply(early, 413, "too large");
    ASSERT_TRUE(exchange.pump());
    const auto& reply = exchange.client.streams[early];
    EXPECT_EQ(reply.status, "413");
    EXPECT_EQ(reply.body, "too large");
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.close_code, NGHTTP2_NO_ERROR);
    EXPECT_TRUE(exchange.owner.streams[early].closed);
    EXPECT_EQ(exchange.owner.streams[early].close_code, NGHTTP2_NO_ERROR);
    EXPECT_FALSE(exchange.owner.streams[early].ended);

    exchange.owner.consume_at_once = true;
    const std::string body(limits.connection_window_size, 'n');
    const auto next = exchange.client.request(upload_fields(), body);
    ASSERT_TRUE(exchange.pump());
    EXPECT_TRUE(exchange.owner.streams[next].ended);
    EXPECT_EQ(exchange.owner.streams[next].body.size(), body.size());
}

// A hundred streams at once, each reply in pieces: the frames of all of them interleave, and
// each body arrives whole and in order.
TEST(H2Session, ManyStreamsInterleaveTheirReplies) {
    Exchange exchange;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 100; ++i) {
        ids.push_back(exchange.client.request(Client::get("/" + std::to_string(i))));
    }
    ASSERT_TRUE(exchange.pump());
    ASSERT_EQ(exchange.owner.heads.size(), 100u);
    const auto body_of = [](std::int32_t id) {
        std::string body;
        for (int i = 0; body.size() < 50000; ++i) {
            body += std::to_string(id) + ":" + std::to_string(i) + ",";
        }
        return body;
    };
    for (const auto id : ids) {
        ASSERT_TRUE(exchange.server.submit_reply(id, 200, {}, true));
    }
    for (std::size_t piece = 0; piece < 3; ++piece) {
        for (const auto id : ids) {
            const std::string body = body_of(id);
            const std::size_t third = body.size() / 3 + 1;
            ASSERT_TRUE(
                exchange.server.send_body(id, body.substr(piece * third, third), piece == 2));
        }
        ASSERT_TRUE(exchange.pump());
    }
    for (const auto id : ids) {
        EXPECT_EQ(exchange.client.streams[id].body, body_of(id)) << id;
        EXPECT_TRUE(exchange.client.streams[id].closed) << id;
    }
    EXPECT_EQ(exchange.server.open_streams(), 0u);
}

TEST(H2Session, StreamsBeyondTheLimitAreRefused) {
    H2Limits limits;
    limits.max_concurrent_streams = 10;
    Exchange exchange(limits);
    // Sent before the client has read the server's settings, so it does not hold them back.
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 15; ++i) {
        ids.push_back(exchange.client.request(Client::get("/" + std::to_string(i))));
    }
    ASSERT_TRUE(exchange.pump());
    ASSERT_EQ(exchange.owner.heads.size(), 10u);
    std::size_t refused = 0;
    for (const auto id : ids) {
        const auto& stream = exchange.client.streams[id];
        refused += stream.closed && stream.close_code == NGHTTP2_REFUSED_STREAM ? 1 : 0;
    }
    EXPECT_EQ(refused, 5u);

    // Each stream answered makes room for another.
    for (const auto id : exchange.owner.heads) {
        exchange.reply(id, 200, "ok");
    }
    ASSERT_TRUE(exchange.pump());
    const auto more = exchange.client.request(Client::get("/more"));
    ASSERT_TRUE(exchange.pump());
    EXPECT_EQ(exchange.owner.heads.back(), more);
}

TEST(H2Session, AResetStreamGivesItsUnreadWindowBackToTheConnection) {
    Exchange exchange(windows(64 * 1024, 64 * 1024));
    const auto first = stalled_upload(exchange, 200 * 1024);
    ASSERT_EQ(exchange.owner.streams[first].body.size(), 64u * 1024);

    exchange.client.reset(first);
    ASSERT_TRUE(exchange.pump());
    EXPECT_TRUE(exchange.owner.streams[first].closed);
    EXPECT_EQ(exchange.owner.streams[first].close_code, NGHTTP2_CANCEL);
    EXPECT_FALSE(exchange.server.submit_reply(first, 200, {}, false));

    // Without the grant, the connection's window would stay shut for every other stream.
    const auto second = exchange.client.request(upload_fields(), std::string(10 * 1024, 'b'));
    ASSERT_TRUE(exchange.pump());
    EXPECT_TRUE(exchange.owner.streams[second].ended);
    EXPECT_EQ(exchange.owner.streams[second].body.size(), 10u * 1024);

    // A stream the server resets ends on the client's side with the code given.
    exchange.server.reset(second, NGHTTP2_INTERNAL_ERROR);
    ASSERT_TRUE(exchange.pump());
    EXPECT_TRUE(exchange.client.streams[second].closed);
    EXPECT_EQ(exchange.client.streams[second].close_code, NGHTTP2_INTERNAL_ERROR);
}

TEST(H2Session, RapidResetEndsTheConnection) {
    H2Limits limits;
    limits.reset_burst = 10;
    limits.resets_per_second = 0;
    Exchange exchange(limits);
    bool open = true;
    for (int i = 0; i < 30 && open; ++i) {
        const auto id = exchange.client.request(Client::get("/"));
        open = exchange.pump();
        exchange.client.reset(id);
        open = open && exchange.pump();
    }
    EXPECT_FALSE(open);
    EXPECT_TRUE(exchange.client.goaway);
    EXPECT_NE(exchange.client.goaway_code, NGHTTP2_NO_ERROR);
    EXPECT_TRUE(exchange.server.finished());
}

TEST(H2Session, StopSendsGoawayWithTheLastStreamAndFinishesTheOpenOnes) {
    Exchange exchange;
    const auto first = exchange.client.request(Client::get("/1"));
    const auto second = exchange.client.request(Client::get("/2"));
    ASSERT_TRUE(exchange.pump());
    exchange.server.stop();
    ASSERT_TRUE(exchange.pump());
    EXPECT_TRUE(exchange.client.goaway);
    EXPECT_EQ(exchange.client.goaway_last_stream, second);
    EXPECT_EQ(exchange.client.goaway_code, NGHTTP2_NO_ERROR);
    EXPECT_FALSE(exchange.server.finished());

    // The open streams are still answered; nothing new is taken.
    exchange.reply(first, 200, "one");
    exchange.reply(second, 200, "two");
    exchange.pump();
    EXPECT_EQ(exchange.client.streams[first].body, "one");
    EXPECT_EQ(exchange.client.streams[second].body, "two");
    EXPECT_TRUE(exchange.server.finished());
}

TEST(H2Session, ABadPrefaceEndsTheConnection) {
    for (const std::string& bytes : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                                     std::string("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n")}) {
        Exchange exchange;
        EXPECT_FALSE(exchange.raw(bytes)) << bytes;
        EXPECT_EQ(exchange.server.error(), NGHTTP2_ERR_BAD_CLIENT_MAGIC);
        EXPECT_TRUE(exchange.owner.heads.empty());
    }
    // A preface in pieces is fine.
    Exchange exchange;
    const std::string bytes = opening();
    for (const char byte : bytes) {
        ASSERT_TRUE(exchange.raw(std::string(1, byte)));
    }
    ASSERT_TRUE(exchange.raw(frame(headers_frame, end_headers | end_stream, 1, get_block())));
    EXPECT_EQ(exchange.owner.heads, std::vector<std::int32_t>{1});
}

// Requests that RFC 9113, 8.3 calls malformed: each stream is reset with PROTOCOL_ERROR and
// never reaches the owner, and the connection goes on.
TEST(H2Session, MalformedRequestsResetTheirStreamOnly) {
    struct Case {
        const char* what;
        Client::Fields fields;
    };
    const Client::Fields base = Client::get("/");
    const std::vector<Case> cases = {
        {"a pseudo-header after a field",
         {{":method", "GET"}, {":scheme", "https"}, {"a", "b"}, {":path", "/"}}},
        {"a pseudo-header twice",
         {{":method", "GET"}, {":method", "GET"}, {":scheme", "https"}, {":path", "/"}}},
        {"no :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}}},
        {"no :method", {{":scheme", "https"}, {":path", "/"}, {":authority", "x"}}},
        {"no :scheme", {{":method", "GET"}, {":path", "/"}, {":authority", "x"}}},
        {"an empty :path",
         {{":method", "GET"}, {":scheme", "https"}, {":path", ""}, {":authority", "x"}}},
        {"an unknown pseudo-header",
         {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":colour", "red"}}},
        {"a response pseudo-header in a request",
         {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":status", "200"}}},
        {"connection", Client::get("/", {{"connection", "keep-alive"}})},
        {"keep-alive", Client::get("/", {{"keep-alive", "5"}})},
        {"proxy-connection", Client::get("/", {{"proxy-connection", "x"}})},
        {"transfer-encoding", Client::get("/", {{"transfer-encoding", "chunked"}})},
        {"upgrade", Client::get("/", {{"upgrade", "h2c"}})},
        {"te other than trailers", Client::get("/", {{"te", "gzip"}})},
        {"a value with a line feed", Client::get("/", {{"a", "b\nc"}})},
        {"a name with a space", Client::get("/", {{"a b", "c"}})},
        {"CONNECT with :path", {{":method", "CONNECT"}, {":authority", "x:443"}, {":path", "/"}}},
    };
    Exchange exchange;
    for (const auto& malformed : cases) {
        const auto id = exchange.client.request(malformed.fields);
        ASSERT_TRUE(exchange.pump()) << malformed.what;
        const auto& stream = exchange.client.streams[id];
        EXPECT_TRUE(stream.closed) << malformed.what;
        EXPECT_EQ(stream.close_code, NGHTTP2_PROTOCOL_ERROR) << malformed.what;
        EXPECT_EQ(exchange.owner.streams.count(id), 0u) << malformed.what;
    }
    EXPECT_TRUE(exchange.owner.heads.empty());

    // And one that is not: "te: trailers", CONNECT without :path, the same host twice over.
    const auto trailers = exchange.client.request(Client::get("/", {{"te", "trailers"}}));
    const auto connect =
        exchange.client.request({{":method", "CONNECT"}, {":authority", "example.org:443"}});
    const auto same_host = exchange.client.request(Client::get("/", {{"host", "Example.org"}}));
    ASSERT_TRUE(exchange.pump());
    EXPECT_EQ(exchange.owner.heads, (std::vector<std::int32_t>{trailers, connect, same_host}));
    EXPECT_EQ(exchange.owner.streams[connect].request->path, "example.org:443");
    EXPECT_EQ(field(exchange.owner.streams[connect].request->headers, "host"), "example.org:443");
    EXPECT_EQ(exchange.owner.streams[same_host].request->headers.count("host"), 1u);
}

// The client session writes names in lower case, so an upper case one goes raw.
TEST(H2Session, AnUpperCaseNameResetsItsStream) {
    Exchange exchange;
    ASSERT_TRUE(exchange.raw(opening()));
    ASSERT_TRUE(exchange.raw(frame(headers_frame, end_headers | end_stream, 1,
                                   get_block() + literal("User-Agent", "x"))));
    ASSERT_TRUE(exchange.raw(frame(headers_frame, end_headers | end_stream, 3,
                                   get_block() + literal("user-agent", "x"))));
    EXPECT_EQ(exchange.owner.heads, std::vector<std::int32_t>{3});
    EXPECT_EQ(exchange.owner.refused.count(1), 0u);  // refused by the library's own checks
    std::string output;
    ASSERT_TRUE(exchange.server.collect_output(output));
    EXPECT_NE(output.find(frame(0x3, 0, 1, std::string("\0\0\0\x1", 4))), std::string::npos)
        << "no RST_STREAM with PROTOCOL_ERROR for stream 1";
}

TEST(H2Session, AHostThatContradictsTheAuthorityIsRefused) {
    Exchange exchange;
    const auto id = exchange.client.request(Client::get("/", {{"host", "other.example"}}));
    ASSERT_TRUE(exchange.pump());
    EXPECT_TRUE(exchange.owner.heads.empty());
    EXPECT_EQ(exchange.owner.refused.at(id), NGHTTP2_PROTOCOL_ERROR);
    EXPECT_EQ(exchange.client.streams[id].close_code, NGHTTP2_PROTOCOL_ERROR);
}

TEST(H2Session, AHeaderListBeyondTheLimitIsRefused) {
    H2Limits limits;
    limits.max_header_list_size = 4096;
    Exchange exchange(limits);
    const auto large = exchange.client.request(Client::get("/", {{"a", std::string(4000, 'x')}}));
    // Many small fields add up as one large one does.
    Client::Fields many;
    for (int i = 0; i < 200; ++i) {
        many.emplace_back("f" + std::to_string(i), "v");
    }
    const auto crowded = exchange.client.request(Client::get("/", many));
    const auto fitting = exchange.client.request(Client::get("/", {{"a", std::string(3000, 'x')}}));
    ASSERT_TRUE(exchange.pump());
    EXPECT_EQ(exchange.owner.heads, std::vector<std::int32_t>{fitting});
    for (const auto id : {large, crowded}) {
        EXPECT_EQ(exchange.client.streams[id].close_code, NGHTTP2_ENHANCE_YOUR_CALM);
        EXPECT_EQ(exchange.owner.refused.at(id), NGHTTP2_ENHANCE_YOUR_CALM);
    }
}

// An HPACK integer with a prefix of `bits` bits, the first byte's other bits `flags`.
std::string hpack_integer(std::uint8_t flags, int bits, std::size_t value) {
    const std::size_t limit = (std::size_t{1} << bits) - 1;
    std::string bytes;
    if (value < limit) {
        bytes.push_back(static_cast<char>(flags | value));
        return bytes;
    }
    bytes.push_back(static_cast<char>(flags | limit));
    for (value -= limit; value >= 128; value /= 128) {
        bytes.push_back(static_cast<char>(value % 128 + 128));
    }
    bytes.push_back(static_cast<char>(value));
    return bytes;
}

// A header block that is small on the wire and large decoded: one field of 3000 bytes put in
// the dynamic table, then named again and again by its index, one byte each time.
TEST(H2Session, AnHpackBombResetsItsStreamAndTheConnectionGoesOn) {
    Exchange exchange;
    std::string bomb = get_block() + hpack_integer(0x40, 6, 0) + hpack_integer(0, 7, 4) + "bomb" +
                       hpack_integer(0, 7, 3000) + std::string(3000, 'x');
    bomb.append(500, static_cast<char>(0x80 | 62));  // the newest entry of the dynamic table
    ASSERT_TRUE(exchange.raw(opening()));
    ASSERT_TRUE(exchange.raw(frame(headers_frame, end_headers | end_stream, 1, bomb)));
    EXPECT_TRUE(exchange.owner.heads.empty());
    std::string output;  // the stream closes as its reset goes out
    ASSERT_TRUE(exchange.server.collect_output(output));
    EXPECT_EQ(exchange.owner.refused.at(1), NGHTTP2_ENHANCE_YOUR_CALM);
    // The header table stays in step: the next stream may name the entry, and is served.
    std::string next = get_block() + static_cast<char>(0x80 | 62);
    ASSERT_TRUE(exchange.raw(frame(headers_frame, end_headers | end_stream, 3, next)));
    EXPECT_EQ(exchange.owner.heads, std::vector<std::int32_t>{3});
    EXPECT_EQ(field(exchange.owner.streams[3].request->headers, "bomb"), std::string(3000, 'x'));
}

// Frames that cost the server work and advance no request: a client that sends too many in
// an interval is sent GOAWAY.
TEST(H2Session, FloodsOfIdleFramesEndTheConnection) {
    H2Limits limits;
    limits.max_idle_frames = 50;
    limits.idle_frame_interval = std::chrono::hours(1);
    struct Case {
        const char* what;
        std::string frame;
    };
    const std::vector<Case> cases = {
        {"PING", frame(0x6, 0, 0, std::string(8, 'p'))},
        {"SETTINGS", frame(0x4, 0, 0)},
        {"PRIORITY", frame(0x2, 0, 1, std::string("\0\0\0\0\x10", 5))},
        {"empty DATA", frame(data_frame, 0, 1)},
    };
    for (const auto& flood : cases) {
        Exchange exchange(limits);
        ASSERT_TRUE(exchange.raw(opening() + frame(headers_frame, end_headers, 1, get_block())));
        bool open = true;
        int sent = 0;
        for (; sent < 200 && open; ++sent) {
            open = exchange.raw(flood.frame);
        }
        EXPECT_FALSE(open) << flood.what;
        EXPECT_LE(sent, 52) << flood.what;
        EXPECT_EQ(goaway_code(exchange), NGHTTP2_ENHANCE_YOUR_CALM) << flood.what;
    }
    // Below the bound, the same frames are fine.
    Exchange exchange(limits);
    const auto id = exchange.client.request(Client::get("/"));
    ASSERT_TRUE(exchange.pump());
    for (int i = 0; i < 20; ++i) {
        nghttp2_submit_ping(exchange.client.session(), NGHTTP2_FLAG_NONE, nullptr);
    }
    ASSERT_TRUE(exchange.pump());
    exchange.reply(id, 200, "fine");
    ASSERT_TRUE(exchange.pump());
    EXPECT_EQ(exchange.client.streams[id].body, "fine");
}

TEST(H2Session, AContinuationFloodEndsTheConnection) {
    Exchange exchange;
    ASSERT_TRUE(exchange.raw(opening() + frame(headers_frame, 0, 1, get_block())));
    bool open = true;
    int sent = 0;
    for (; sent < 100 && open; ++sent) {
        open = exchange.raw(frame(continuation_frame, 0, 1));
    }
    EXPECT_FALSE(open);
    EXPECT_LE(sent, 10);
    EXPECT_TRUE(exchange.owner.heads.empty());
    EXPECT_NE(exchange.server.error(), 0);
}

}  // namespace
