"""RFC 9113 conformance, one row per case: each row opens a connection of its own, sends its
frames (built by hand, so that they can be wrong), and states how the server must react:

    goaway CODE          a connection error: GOAWAY with CODE
    reset STREAM CODE    a stream error: RST_STREAM on STREAM with CODE
    error STREAM CODE    a stream error, or the connection error RFC 9113, 5.4.1 allows in its
                         place: RST_STREAM on STREAM or GOAWAY, either with CODE
    reply STREAM STATUS  a reply's head on STREAM with STATUS
    alive                the frames are taken or ignored: a PING sent after them is answered
                         (and, with acks=N, N SETTINGS acknowledgements came before it)
    closed               the connection ends, with or without GOAWAY

A row's frames may hold AWAIT(STREAM): the frames after it are sent once STREAM's reply has
ended.

The server serves GET /text (a short reply), POST /echo, and GET /wait (a reply that never
comes, so that its stream stays half-closed). Prints one line per row, "ok" or "FAIL" with what
was seen instead, then a summary; exits non-zero if any row failed.

Usage: h2_conformance.py PORT [ROW-NAME...]
"""

import os
import socket
import ssl
import struct
import sys

import hpack

from h2_tls import connect

DEBUG = os.environ.get("H2_CONFORMANCE_DEBUG")

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
TIMEOUT = 3.0

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20

NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, SETTINGS_TIMEOUT, STREAM_CLOSED, \
    FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR = range(10)
ENHANCE_YOUR_CALM = 11

PING_PAYLOAD = b"conform!"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def settings(*entries, flags=0, stream=0):
    return frame(SETTINGS, flags, stream, b"".join(struct.pack(">HI", k, v) for k, v in entries))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def rst(stream, code=CANCEL):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def priority(stream, depends_on=0):
    return frame(PRIORITY, 0, stream, struct.pack(">IB", depends_on, 15))


def request_fields(path="/text", method="GET", extra=()):
    return [(":method", method), (":scheme", "http"), (":path", path),
            (":authority", "localhost")] + list(extra)


class Row:
    def __init__(self, section, name, send, expect, raw=False):
        self.section, self.name, self.send, self.expect, self.raw = \
            section, name, send, expect, raw


class Client:
    """One connection: the preface and both sides' SETTINGS done, unless the row is raw."""

    def __init__(self, port, raw):
        self.socket = connect(port, timeout=TIMEOUT)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.pending = b""
        self.block = {}
        self.settings_acks = 0
        if not raw:
            self.socket.sendall(PREFACE + settings())
            while True:
                got = self.next_frame()
                if got is None or (got[0] == SETTINGS and not got[1] & ACK):
                    break
            self.socket.sendall(settings(flags=ACK))

    def block_of(self, fields):
        return self.encoder.encode(fields, huffman=False)

    def headers(self, stream, fields, end_stream=True, flags=END_HEADERS):
        return frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream,
                     self.block_of(fields))

    def get(self, stream, path="/text", extra=()):
        return self.headers(stream, request_fields(path, extra=extra))

    def next_frame(self):
        """(type, flags, stream, payload), or None once the connection has ended."""
        while True:
            if len(self.pending) >= 9:
                length = int.from_bytes(self.pending[:3], "big")
                if len(self.pending) >= 9 + length:
                    head, self.pending = self.pending[:9 + length], self.pending[9 + length:]
                    stream = int.from_bytes(head[5:9], "big") & 0x7fffffff
                    return head[3], head[4], stream, head[9:]
            try:
                data = self.socket.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                data = b""
            if not data:
                return None
            self.pending += data

    def await_end(self, stream):
        while True:
            got = self.next_frame()
            if got is None:
                return
            kind, flags, on, payload = got
            if kind in (HEADERS, CONTINUATION):
                self.status_of(kind, flags, on, payload)
            if on == stream and (kind == RST_STREAM or kind in (HEADERS, DATA) and
                                 flags & END_STREAM):
                return

    def status_of(self, kind, flags, stream, payload):
        """The :status of a header block once it is whole, kept in step with the server's
        header compression."""
        if kind == HEADERS:
            if flags & PADDED:
                payload = payload[1:len(payload) - payload[0]]
            if flags & PRIORITY_FLAG:
                payload = payload[5:]
        self.block[stream] = self.block.get(stream, b"") + payload
        if not flags & END_HEADERS:
            return None
        fields = dict(self.decoder.decode(self.block.pop(stream)))
        return fields.get(":status")


def react(client, expect):
    """Reads until the reaction is decided; returns what was seen ("" when as expected)."""
    kind = expect[0]
    if kind == "alive":
        client.socket.sendall(frame(PING, 0, 0, PING_PAYLOAD))
    seen = []
    while True:
        try:
            got = client.next_frame()
        except socket.timeout:
            return " ".join(seen + ["nothing more"])
        if got is None:
            return "" if kind == "closed" else " ".join(seen + ["closed"])
        frame_type, flags, stream, payload = got
        if DEBUG:
            print("  got", frame_type, flags, stream, payload[:16])
        if frame_type == GOAWAY:
            code = int.from_bytes(payload[4:8], "big")
            if kind == "goaway" and code == expect[1] or kind == "closed" or \
                    kind == "error" and code == expect[2]:
                return ""
            return " ".join(seen + [f"goaway {code}"])
        if frame_type == RST_STREAM:
            code = int.from_bytes(payload[:4], "big")
            if kind in ("reset", "error") and (stream, code) == expect[1:]:
                return ""
            seen.append(f"reset {stream} {code}")
        elif frame_type in (HEADERS, CONTINUATION):
            status = client.status_of(frame_type, flags, stream, payload)
            if status is None:
                continue
            if kind == "reply" and (stream, status) == expect[1:]:
                return ""
            seen.append(f"reply {stream} {status}")
        elif frame_type == SETTINGS and flags & ACK:
            client.settings_acks += 1
        elif frame_type == PING and flags & ACK and kind == "alive" and \
                payload == PING_PAYLOAD:
            acks = expect[1] if len(expect) > 1 else 0
            if client.settings_acks >= acks and not seen:
                return ""
            return " ".join(seen + [f"ping ack after {client.settings_acks} acks"])


class AWAIT:
    def __init__(self, stream):
        self.stream = stream


def run(port, row):
    client = Client(port, row.raw)
    try:
        for part in row.send(client):
            if isinstance(part, AWAIT):
                client.await_end(part.stream)
            else:
                client.socket.sendall(part)
    except OSError:
        pass  # the server may close before it has read everything
    try:
        return react(client, row.expect)
    finally:
        client.socket.close()


def hundred_and_one_waits(c):
    return [c.get(stream, "/wait") for stream in range(1, 203, 2)]


def continuations(c, count):
    block = c.block_of(request_fields())
    pieces = [block[i:i + 1] for i in range(count)] + [block[count:]]
    sent = [frame(HEADERS, END_STREAM, 1, pieces[0])]
    sent += [frame(CONTINUATION, 0, 1, piece) for piece in pieces[1:-1]]
    return sent + [frame(CONTINUATION, END_HEADERS, 1, pieces[-1])]


def post(c, stream, body_frames, length=None, end=True):
    extra = [("content-length", str(length))] if length is not None else []
    sent = [c.headers(stream, request_fields("/echo", "POST", extra), end_stream=False)]
    for i, body in enumerate(body_frames):
        last = end and i == len(body_frames) - 1
        sent.append(frame(DATA, END_STREAM if last else 0, stream, body))
    return sent


def malformed(fields):
    return lambda c: [c.headers(1, fields)]


GET_FIELDS = request_fields()

# Where the server is known to differ from RFC 9113, the row states what it does, and why:
# DATA on a stream that both sides have closed is dropped unseen by libnghttp2 (6.1 asks for a
# stream error STREAM_CLOSED); only a frame parser of the server's own could see it.
KNOWN = ("DATA on a closed stream",)

ROWS = [
    # 3.4: the connection preface.
    Row("3.4", "preface other than HTTP/2's", lambda c: [b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"],
        ("closed",), raw=True),
    Row("3.4", "first frame not SETTINGS",
        lambda c: [PREFACE + frame(PING, 0, 0, PING_PAYLOAD)], ("goaway", PROTOCOL_ERROR),
        raw=True),
    Row("3.4", "preface and SETTINGS, then a request",
        lambda c: [PREFACE + settings() + frame(HEADERS, END_STREAM | END_HEADERS, 1,
                                                c.block_of(GET_FIELDS))],
        ("reply", 1, "200"), raw=True),
    # 4.1, 4.2: frame format and size.
    Row("4.1", "unknown flags are ignored",
        # 0x2 and 0x40 mean nothing on HEADERS.
        lambda c: [frame(HEADERS, END_STREAM | END_HEADERS | 0x42, 1,
                         c.block_of(GET_FIELDS))], ("reply", 1, "200")),
    Row("4.2", "DATA beyond SETTINGS_MAX_FRAME_SIZE",
        lambda c: post(c, 1, [b"x" * 16385]), ("goaway", FRAME_SIZE_ERROR)),
    Row("4.2", "HEADERS beyond SETTINGS_MAX_FRAME_SIZE",
        lambda c: [c.headers(1, GET_FIELDS + [("x-big", "y" * 16400)])],
        ("goaway", FRAME_SIZE_ERROR)),
    Row("4.2", "DATA of exactly SETTINGS_MAX_FRAME_SIZE",
        lambda c: post(c, 1, [b"x" * 16384]), ("reply", 1, "200")),
    # 4.3: header compression.
    Row("4.3", "index 0 in a header block", lambda c: [frame(HEADERS, 0x5, 1, b"\x80")],
        ("goaway", COMPRESSION_ERROR)),
    Row("4.3", "index beyond both tables", lambda c: [frame(HEADERS, 0x5, 1, b"\xff\x7f")],
        ("goaway", COMPRESSION_ERROR)),
    Row("4.3", "table size update above the SETTINGS value",
        lambda c: [frame(HEADERS, 0x5, 1, b"\x3f\xe1\x3f" + c.block_of(GET_FIELDS))],
        ("goaway", COMPRESSION_ERROR)),
    Row("4.3", "table size update after a field",
        lambda c: [frame(HEADERS, 0x5, 1, c.block_of(GET_FIELDS) + b"\x20")],
        ("goaway", COMPRESSION_ERROR)),
    Row("4.3", "a frame of another stream inside a header block",
        lambda c: [frame(HEADERS, END_STREAM, 1, c.block_of(GET_FIELDS)),
                   frame(DATA, 0, 3, b"x")], ("goaway", PROTOCOL_ERROR)),
    # 5.1: stream states.
    Row("5.1", "DATA on an idle stream", lambda c: [frame(DATA, END_STREAM, 1, b"x")],
        ("goaway", PROTOCOL_ERROR)),
    Row("5.1", "RST_STREAM on an idle stream", lambda c: [rst(1)], ("goaway", PROTOCOL_ERROR)),
    Row("5.1", "WINDOW_UPDATE on an idle stream", lambda c: [window_update(1, 100)],
        ("goaway", PROTOCOL_ERROR)),
    Row("5.1", "CONTINUATION on an idle stream",
        lambda c: [frame(CONTINUATION, END_HEADERS, 1, c.block_of(GET_FIELDS))],
        ("goaway", PROTOCOL_ERROR)),
    Row("5.1", "PRIORITY on an idle stream", lambda c: [priority(3)], ("alive",)),
    Row("5.1", "DATA on a half-closed (remote) stream",
        lambda c: [c.get(1, "/wait"), frame(DATA, 0, 1, b"x")], ("error", 1, STREAM_CLOSED)),
    Row("5.1", "HEADERS on a half-closed (remote) stream",
        lambda c: [c.get(1, "/wait"), c.get(1, "/wait")], ("error", 1, STREAM_CLOSED)),
    Row("5.1", "WINDOW_UPDATE on a half-closed (remote) stream",
        lambda c: [c.get(1, "/wait"), window_update(1, 100)], ("alive",)),
    Row("5.1", "RST_STREAM on a half-closed (remote) stream",
        lambda c: [c.get(1, "/wait"), rst(1)], ("alive",)),
    Row("5.1", "DATA on a stream the client reset",
        lambda c: [c.headers(1, request_fields("/echo", "POST"), end_stream=False), rst(1),
                   frame(DATA, 0, 1, b"x")], ("alive",)),
    Row("5.1", "DATA on a closed stream",
        lambda c: [c.get(1), AWAIT(1), frame(DATA, 0, 1, b"x")], ("alive",)),  # see KNOWN
    Row("5.1", "HEADERS on a closed stream", lambda c: [c.get(1), AWAIT(1), c.get(1)],
        ("goaway", PROTOCOL_ERROR)),
    Row("5.1", "RST_STREAM and WINDOW_UPDATE on a closed stream",
        lambda c: [c.get(1), AWAIT(1), rst(1), window_update(1, 1)],
        ("alive",)),
    # 5.1.1: stream identifiers.
    Row("5.1.1", "a client stream with an even id", lambda c: [c.get(2)],
        ("goaway", PROTOCOL_ERROR)),
    Row("5.1.1", "a stream id below one used before", lambda c: [c.get(5), c.get(3)],
        ("goaway", PROTOCOL_ERROR)),
    Row("5.1.1", "stream ids that skip some", lambda c: [c.get(7)], ("reply", 7, "200")),
    # 5.1.2: concurrency.
    Row("5.1.2", "more streams than SETTINGS_MAX_CONCURRENT_STREAMS", hundred_and_one_waits,
        ("error", 201, PROTOCOL_ERROR)),
    # 5.4, 5.5: error codes and extensions.
    Row("5.4", "RST_STREAM with an unknown error code",
        lambda c: [c.get(1, "/wait"), rst(1, 0xff)], ("alive",)),
    Row("5.5", "a frame of an unknown type", lambda c: [frame(0xfe, 0, 0, b"ext")], ("alive",)),
    Row("5.5", "a frame of an unknown type inside a header block",
        lambda c: [frame(HEADERS, END_STREAM, 1, c.block_of(GET_FIELDS)),
                   frame(0xfe, 0, 1, b"ext")], ("goaway", PROTOCOL_ERROR)),
    Row("5.5", "an unknown setting", lambda c: [settings((0xfe, 1))], ("alive", 2)),
    # 6.1: DATA.
    Row("6.1", "DATA on stream 0", lambda c: [frame(DATA, 0, 0, b"x")],
        ("goaway", PROTOCOL_ERROR)),
    Row("6.1", "DATA whose padding is as long as its payload",
        lambda c: [c.headers(1, request_fields("/echo", "POST"), end_stream=False),
                   frame(DATA, PADDED | END_STREAM, 1, b"\x05abcd")],
        ("goaway", PROTOCOL_ERROR)),
    Row("6.1", "DATA with padding", lambda c: [
        c.headers(1, request_fields("/echo", "POST"), end_stream=False),
        frame(DATA, PADDED | END_STREAM, 1, b"\x03abc\0\0\0")], ("reply", 1, "200")),
    # 6.2: HEADERS.
    Row("6.2", "HEADERS on stream 0", lambda c: [c.headers(0, GET_FIELDS)],
        ("goaway", PROTOCOL_ERROR)),
    Row("6.2", "HEADERS whose padding exceeds its payload",
        lambda c: [frame(HEADERS, PADDED | END_STREAM | END_HEADERS, 1,
                         b"\xff" + c.block_of(GET_FIELDS))], ("goaway", PROTOCOL_ERROR)),
    Row("6.2", "HEADERS with padding and priority",
        lambda c: [frame(HEADERS, PADDED | PRIORITY_FLAG | END_STREAM | END_HEADERS, 1,
                         b"\x02" + struct.pack(">IB", 0, 15) + c.block_of(GET_FIELDS) +
                         b"\0\0")], ("reply", 1, "200")),
    Row("6.2", "HEADERS without END_HEADERS, then PRIORITY",
        lambda c: [frame(HEADERS, END_STREAM, 1, c.block_of(GET_FIELDS)), priority(1)],
        ("goaway", PROTOCOL_ERROR)),
    # 6.3: PRIORITY.
    Row("6.3", "PRIORITY on stream 0", lambda c: [priority(0)], ("goaway", PROTOCOL_ERROR)),
    Row("6.3", "PRIORITY of another length than 5",
        lambda c: [c.get(1, "/wait"), frame(PRIORITY, 0, 1, b"\0\0\0\0")],
        ("error", 1, FRAME_SIZE_ERROR)),
    Row("6.3", "PRIORITY on an open stream", lambda c: [c.get(1, "/wait"), priority(1, 0)],
        ("alive",)),
    # 6.4: RST_STREAM.
    Row("6.4", "RST_STREAM on stream 0", lambda c: [rst(0)], ("goaway", PROTOCOL_ERROR)),
    Row("6.4", "RST_STREAM of another length than 4",
        lambda c: [c.get(1, "/wait"), frame(RST_STREAM, 0, 1, b"\0\0\0")],
        ("goaway", FRAME_SIZE_ERROR)),
    # 6.5: SETTINGS.
    Row("6.5", "SETTINGS ACK with a payload", lambda c: [settings((3, 100), flags=ACK)],
        ("goaway", FRAME_SIZE_ERROR)),
    Row("6.5", "SETTINGS on a stream", lambda c: [settings(stream=1)],
        ("goaway", PROTOCOL_ERROR)),
    Row("6.5", "SETTINGS of a length not a multiple of 6",
        lambda c: [frame(SETTINGS, 0, 0, b"\0\x03\0\0\0\x64\0")], ("goaway", FRAME_SIZE_ERROR)),
    Row("6.5", "SETTINGS is acknowledged", lambda c: [settings((3, 100), (4, 65535))],
        ("alive", 2)),
    Row("6.5.2", "SETTINGS_ENABLE_PUSH other than 0 or 1", lambda c: [settings((2, 2))],
        ("goaway", PROTOCOL_ERROR)),
    Row("6.5.2", "SETTINGS_INITIAL_WINDOW_SIZE above 2^31-1",
        lambda c: [settings((4, 2 ** 31))], ("goaway", FLOW_CONTROL_ERROR)),
    Row("6.5.2", "SETTINGS_MAX_FRAME_SIZE below 16384", lambda c: [settings((5, 16383))],
        ("goaway", PROTOCOL_ERROR)),
    Row("6.5.2", "SETTINGS_MAX_FRAME_SIZE above 2^24-1", lambda c: [settings((5, 2 ** 24))],
        ("goaway", PROTOCOL_ERROR)),
    # 6.7: PING.
    Row("6.7", "PING is answered with its payload", lambda c: [], ("alive",)),
    Row("6.7", "a PING ACK is not answered",
        lambda c: [frame(PING, ACK, 0, b"unasked!")], ("alive",)),
    Row("6.7", "PING on a stream", lambda c: [frame(PING, 0, 1, PING_PAYLOAD)],
        ("goaway", PROTOCOL_ERROR)),
    Row("6.7", "PING of another length than 8", lambda c: [frame(PING, 0, 0, b"1234567")],
        ("goaway", FRAME_SIZE_ERROR)),
    # 6.8: GOAWAY.
    Row("6.8", "GOAWAY on a stream", lambda c: [frame(GOAWAY, 0, 1, b"\0" * 8)],
        ("goaway", PROTOCOL_ERROR)),
    Row("6.8", "GOAWAY from the client ends the connection",
        lambda c: [frame(GOAWAY, 0, 0, b"\0" * 8)], ("closed",)),
    # 6.9: WINDOW_UPDATE and flow control.
    Row("6.9", "WINDOW_UPDATE of 0 on the connection", lambda c: [window_update(0, 0)],
        ("goaway", PROTOCOL_ERROR)),
    Row("6.9", "WINDOW_UPDATE of 0 on a stream",
        lambda c: [c.get(1, "/wait"), window_update(1, 0)], ("error", 1, PROTOCOL_ERROR)),
    Row("6.9", "WINDOW_UPDATE of another length than 4",
        lambda c: [frame(WINDOW_UPDATE, 0, 0, b"\0\0\x01")], ("goaway", FRAME_SIZE_ERROR)),
    Row("6.9.1", "the connection's window beyond 2^31-1",
        lambda c: [window_update(0, 2 ** 31 - 1)], ("goaway", FLOW_CONTROL_ERROR)),
    Row("6.9.1", "a stream's window beyond 2^31-1",
        lambda c: [c.get(1, "/wait"), window_update(1, 2 ** 31 - 1)],
        ("reset", 1, FLOW_CONTROL_ERROR)),
    Row("6.9.2", "SETTINGS_INITIAL_WINDOW_SIZE that overflows an open stream's window",
        lambda c: [c.get(1, "/wait"), window_update(1, 2 ** 31 - 65536),
                   settings((4, 65536))], ("goaway", FLOW_CONTROL_ERROR)),
    # 6.10: CONTINUATION.
    Row("6.10", "HEADERS and CONTINUATIONs", lambda c: continuations(c, 3), ("reply", 1, "200")),
    Row("6.10", "more CONTINUATIONs than allowed", lambda c: continuations(c, 12),
        ("goaway", ENHANCE_YOUR_CALM)),
    Row("6.10", "CONTINUATION after END_HEADERS",
        lambda c: [frame(HEADERS, END_HEADERS, 1, c.block_of(GET_FIELDS)),
                   frame(CONTINUATION, END_HEADERS, 1, b"")], ("goaway", PROTOCOL_ERROR)),
    Row("6.10", "CONTINUATION on another stream",
        lambda c: [frame(HEADERS, END_STREAM, 1, c.block_of(GET_FIELDS)),
                   frame(CONTINUATION, END_HEADERS, 3, b"")], ("goaway", PROTOCOL_ERROR)),
    Row("6.10", "CONTINUATION on stream 0",
        lambda c: [frame(HEADERS, END_STREAM, 1, c.block_of(GET_FIELDS)),
                   frame(CONTINUATION, END_HEADERS, 0, b"")], ("goaway", PROTOCOL_ERROR)),
    # 8.1: message framing.
    Row("8.1", "DATA beyond content-length", lambda c: post(c, 1, [b"abcdef"], length=3),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.1", "DATA short of content-length", lambda c: post(c, 1, [b"ab"], length=3),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.1", "DATA of content-length in two frames",
        lambda c: post(c, 1, [b"ab", b"c"], length=3), ("reply", 1, "200")),
    Row("8.1", "trailers without END_STREAM",
        lambda c: post(c, 1, [b"ab"], end=False) + [
            c.headers(1, [("x-trailer", "1")], end_stream=False)],
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.1", "trailers with a pseudo-header",
        lambda c: post(c, 1, [b"ab"], end=False) + [c.headers(1, [(":path", "/")])],
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.1", "trailers", lambda c: post(c, 1, [b"ab"], end=False) + [
        c.headers(1, [("x-trailer", "1")])], ("reply", 1, "200")),
    # 8.2: fields.
    Row("8.2", "an upper-case field name", malformed(GET_FIELDS + [("X-Upper", "1")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.2", "a field name with a space", malformed(GET_FIELDS + [("x y", "1")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.2.1", "a field value with a line feed", malformed(GET_FIELDS + [("x-a", "1\n2")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.2.1", "a field value with NUL", malformed(GET_FIELDS + [("x-a", "1\x002")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.2.2", "connection", malformed(GET_FIELDS + [("connection", "keep-alive")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.2.2", "keep-alive", malformed(GET_FIELDS + [("keep-alive", "timeout=5")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.2.2", "transfer-encoding", malformed(GET_FIELDS + [("transfer-encoding", "chunked")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.2.2", "upgrade", malformed(GET_FIELDS + [("upgrade", "h2c")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.2.2", "te other than trailers", malformed(GET_FIELDS + [("te", "gzip")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.2.2", "te: trailers", malformed(GET_FIELDS + [("te", "trailers")]),
        ("reply", 1, "200")),
    # 8.3: pseudo-header fields.
    Row("8.3", "an unknown pseudo-header", malformed(GET_FIELDS + [(":foo", "1")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.3", "a reply's pseudo-header in a request", malformed(GET_FIELDS + [(":status", "200")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.3", "a pseudo-header after a field",
        malformed(GET_FIELDS[:3] + [("x-a", "1"), GET_FIELDS[3]]), ("reset", 1, PROTOCOL_ERROR)),
    Row("8.3.1", "no :method", malformed(GET_FIELDS[1:]), ("reset", 1, PROTOCOL_ERROR)),
    Row("8.3.1", "no :scheme", malformed([GET_FIELDS[0]] + GET_FIELDS[2:]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.3.1", "no :path", malformed(GET_FIELDS[:2] + GET_FIELDS[3:]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.3.1", "an empty :path", malformed(request_fields("")), ("reset", 1, PROTOCOL_ERROR)),
    Row("8.3.1", ":path twice", malformed(GET_FIELDS + [(":path", "/text")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.3.1", ":method twice", malformed([GET_FIELDS[0]] + GET_FIELDS),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.3.1", "host against :authority", malformed(GET_FIELDS + [("host", "elsewhere")]),
        ("reset", 1, PROTOCOL_ERROR)),
    Row("8.3.1", "host and no :authority",
        malformed(GET_FIELDS[:3] + [("host", "localhost")]), ("reply", 1, "200")),
    Row("8.3.1", "a request no route claims", lambda c: [c.get(1, "/nowhere")],
        ("reset", 1, CANCEL)),
]


def main():
    port = int(sys.argv[1])
    chosen = set(sys.argv[2:])
    failed = 0
    rows = [row for row in ROWS if not chosen or row.name in chosen]
    for row in rows:
        seen = run(port, row)
        expected = " ".join(str(part) for part in row.expect)
        if seen:
            failed += 1
            print(f"FAIL {row.section} {row.name}: expected {expected}, saw {seen}")
        else:
            print(f"ok   {row.section} {row.name}: {expected}")
        sys.stdout.flush()
    print(f"{len(rows) - failed} of {len(rows)} rows as expected")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
