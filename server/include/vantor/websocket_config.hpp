#pragma once

#include <chrono>
#include <cstddef>

namespace Vantor {

/// Limits and deadlines of the WebSocket connections a server serves; set before `start`.
struct WebSocketConfig {
    /// The largest message received, counted after decompression, so that a small compressed
    /// message cannot grow into a large one. A larger one closes the connection with 1009
    /// ("message too big").
    std::size_t max_message_size = 1024 * 1024;
    /// The memory `send` may queue on one connection and not yet written: each message's
    /// payload, counted by the storage it holds (the string's capacity), and 64 bytes for its
    /// place in the queue, so that a flood of small messages is held to it as large ones are. A
    /// `send` beyond it queues nothing and returns false: see `WebSocketConnection::send`.
    std::size_t max_queued_bytes = 16 * 1024 * 1024;
    /// The opening handshake's answer, and later the closing handshake, must complete within
    /// this time, or the connection is closed at once.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    /// A connection that receives nothing for half of this time is sent a ping; one that then
    /// receives nothing (no pong either) until the whole time is over is closed. Zero: never.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
    /// permessage-deflate (RFC 7692), accepted when the client offers it.
    bool compression = true;
    /// The window of the messages the server compresses, as a power of two (9 to 15). With
    /// `compression_memory_level` it bounds the compressor's memory per connection to about
    /// 2^(bits+2) + 2^(level+9) bytes: 24 KiB at the defaults, against 136 KiB at 15 bits. The
    /// decompressor holds the window the client compresses with, up to 2^15 bytes, less when
    /// the client accepts `client_window_bits`.
    int compression_window_bits = 12;
    /// The window asked of the client when its offer allows that (9 to 15).
    int client_window_bits = 15;
    /// zlib's memory level of the compressor (1 to 9).
    int compression_memory_level = 4;
};

}  // namespace Vantor
