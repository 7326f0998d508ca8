#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vantor/websocket_config.hpp>

namespace Vantor {

/// How a server speaks HTTP/2, and what it allows an HTTP/2 client. Requests over HTTP/2 are
/// served by the same routes and handlers as over HTTP/1.1, under the same limits of the
/// server's configuration: `max_head_size` bounds a request's header list, `max_content_length`
/// and `max_body_memory` its body, `content_timeout` each stream's body and reply (or a route's
/// own, from `route_limits`).
struct Http2Config {
    /// Whether HTTP/2 is offered: over TLS as "h2" in ALPN (besides "http/1.1"), and on cleartext
    /// connections (TCP, Unix sockets) to a client that opens with HTTP/2's connection preface
    /// (prior knowledge). Off, every connection speaks HTTP/1.1 as before.
    bool enabled = true;
    /// Streams a client may have open at once on one connection; more are refused.
    std::uint32_t max_concurrent_streams = 100;
    /// Body bytes a client may send on one stream before its handler has them (the stream's
    /// flow-control window).
    std::uint32_t stream_window_size = 256 * 1024;
    /// The same across all the streams of one connection (the connection's window).
    std::uint32_t connection_window_size = 1024 * 1024;
    /// Seconds a connection with no stream open is kept before the server sends GOAWAY and
    /// closes it; 0 means no limit.
    std::int64_t idle_timeout = 30;
    /// Streams a client may reset in a burst; beyond them, and `resets_per_second`, the
    /// connection ends with GOAWAY (opening streams only to reset them costs the server work
    /// the client never pays for).
    std::uint64_t reset_burst = 200;
    /// The resets per second a client earns back after a burst.
    std::uint64_t resets_per_second = 33;
};

/// What a server listens on and how long and how much it waits for a client.
/// Set the fields between construction and `start`.
struct ServerConfig {
    /// TCP port to listen on; 0 lets the operating system choose.
    std::uint16_t port = 80;
    /// Threads that serve connections: 1 is the thread calling `start`; more are each a thread
    /// of their own, while the calling thread runs the I/O service (the listener, the stop).
    std::uint64_t worker_threads = 1;
    /// Seconds allowed for a request head, counted from when reading starts; 0 means no limit.
    /// It is also the longest idle time between two requests on a kept connection. Counts too
    /// large for the clock mean "very long".
    std::int64_t request_timeout = 5;
    /// Seconds allowed for a request body, and again for producing and sending the reply;
    /// 0 means no limit. Counts too large for the clock mean "very long".
    std::int64_t content_timeout = 300;
    /// Seconds a `stop` lets requests under way finish before it closes their connections at
    /// once; 0 means no limit. A WebSocket is sent close 1001 ("going away") as the stop
    /// begins, and is closed at once if the peer has not answered it a moment (at most a
    /// quarter of a second) before this time is over.
    std::int64_t stop_timeout = 5;
    /// Numeric IPv4 or IPv6 address to listen on; empty means every IPv4 interface.
    std::string bind_address;
    /// Whether the listening socket sets SO_REUSEADDR before it binds.
    bool reuse_address = true;
    /// Whether the listening socket sets SO_REUSEPORT before it binds, so that several
    /// servers (in one process or several) can listen on the same port and share its
    /// connections.
    bool reuse_port = false;
    /// Largest request head accepted, in bytes, up to and including its blank line. A longer
    /// head drops the connection without a reply.
    std::size_t max_head_size = 64 * 1024;
    /// Largest body accepted, in bytes; 0 means no limit. A larger "Content-Length" drops the
    /// connection without a reply, before any body byte is read; a chunked body drops it as
    /// soon as its chunk sizes add up to more.
    std::uint64_t max_content_length = 0;
    /// Most bytes that request bodies may hold in memory at once, across every connection;
    /// 0 means no limit. It counts what their buffers really hold, from the first growth of a
    /// body's buffer until its request is freed (a handler that keeps a request keeps its
    /// share). A body whose buffer must grow beyond it waits: its connection is not read, so
    /// the client is held back by TCP, while the body's deadline runs on. Bodies get memory
    /// oldest first. When every byte held belongs to a body that waits, the oldest goes on
    /// beyond the limit, so bodies never wait for one another for good, and a body larger than
    /// the limit goes through once nothing else holds memory: memory stays within this plus
    /// one body. The default, 1 GiB, takes sixteen concurrent 64 MiB uploads, or thousands of
    /// small ones, without a pause, and keeps a crowd of slow uploaders from taking a
    /// machine's memory.
    std::size_t max_body_memory = std::size_t{1} << 30;
    /// Most bytes of a streamed body read from the client ahead of its handler: each read the
    /// handler asks for brings at most this many.
    std::size_t streamed_read_ahead = 64 * 1024;
    /// Most connections served at once; 0 means no limit. Beyond it the server accepts nothing
    /// more until a connection has ended: new connections wait in the system's listen queue,
    /// unanswered (the system bounds that queue, and refuses or drops what exceeds it). A
    /// connection counts until every part of it is gone, a reply that a handler keeps
    /// included.
    std::size_t max_connections = 0;
    /// Whether a request that carries "Expect: 100-continue" is told "HTTP/1.1 100 Continue"
    /// before the rest of its body is read, so that the client sends it at once. The one thing
    /// the server ever writes of its own.
    bool send_continue = true;
    /// Whether the server answers what it refuses, rather than only closing the connection:
    /// 400 for a malformed request, 404 when nothing claims a request (405 with `Allow` when
    /// routes match its target for other methods), 408 when a head began but did not end within
    /// `request_timeout`, 413 for a body above `max_content_length`, 414 for a request line and
    /// 431 for a head longer than `max_head_size`, 501 for a transfer coding other than chunked,
    /// 505 for an HTTP major version other than 1. Each reply has a short plain-text body framed
    /// by `Content-Length`, and "Connection: close" when the connection ends after it (all but
    /// 404 and 405 end it); the error hook is told as when the connection only closes. Over
    /// HTTP/2, 404 and 405 are answered on the stream, and so is 413 for a body above its
    /// limit when no handler has been called yet. Off (the default), every refusal closes.
    bool send_error_replies = false;
    /// Whether a HEAD request that no route or fallback takes is served by the GET handler that
    /// would serve it, whose reply then goes out without its body: its head only, up to the blank
    /// line, and nothing that a `send_file` adds.
    bool head_from_get = false;
    /// Whether routes are matched against the target's path alone, without "?" and the query
    /// after it (`route_match` then covers that path). Off, they match the whole target.
    bool match_path_only = false;
    /// Seconds a reply may go without a `send` (or `send_file`) from its handler, once it has
    /// sent once: each one renews the deadline, so a stream that keeps sending lives as long as
    /// it needs. 0 (the default) keeps `content_timeout` for the whole reply.
    std::int64_t send_idle_timeout = 0;
    /// Whether `start` raises the process's soft limit of open descriptors to its hard limit,
    /// so that a crowd of slow clients does not exhaust the often low default.
    bool raise_file_limit = true;
    /// Limits and deadlines of the connections that `websockets` routes serve.
    WebSocketConfig websocket;
    /// HTTP/2: whether it is offered, and its limits.
    Http2Config http2;
};

}  // namespace Vantor
