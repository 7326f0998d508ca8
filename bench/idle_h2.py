#!/usr/bin/env python3
"""Holds COUNT idle HTTP/2 connections to 127.0.0.1:PORT, each after one answered GET /hello,
so that a server's memory per idle h2 connection can be read from outside.

    idle_h2.py PORT COUNT [--tls] [--path PATH]

Cleartext connections speak h2 from the first byte (prior knowledge); with --tls they
negotiate "h2" by ALPN over TLS 1.3. Prints "ready N" once N connections are open and
answered, then holds them until its standard input closes. With --path, each connection's
GET is of PATH instead, under windows large enough for any reply (a large one shows what an
idle connection keeps of the buffers its reply grew). The few frames needed are written
by hand, so that the client's side is the same small thing for every server.

bench/compare.py also takes `fetch` from here to check each server's bytes over h2: curl reports
an error where nginx answers a POST before reading its body and then resets the stream, which
HTTP/2 allows.
"""
import socket
import ssl
import struct
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8
INITIAL_WINDOW_SIZE, LARGEST_WINDOW = 0x4, 2 ** 31 - 1
END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8
REPLY = b"Hello, world!"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """A header field without indexing whose name is static table entry `index` (index < 15)."""
    return bytes([index, len(value)]) + value


def request(scheme, path=b"/hello", body=None):
    # :method GET (2) or POST (3), :scheme http (6) or https (7), :path and :authority literals.
    block = bytes([0x83 if body is not None else 0x82, 0x87 if scheme == "https" else 0x86])
    block += literal(4, path) + literal(1, b"bench")
    if body is None:
        return frame(HEADERS, END_STREAM | END_HEADERS, 1, block)
    return frame(HEADERS, END_HEADERS, 1, block) + frame(DATA, END_STREAM, 1, body)


def status_of(block):
    """The :status of a reply's header block, read as servers send it: the first field, either
    the static table's "200" or a literal value of :status without Huffman coding."""
    if block and 0x88 <= block[0] <= 0x8E:
        return {0x88: 200, 0x89: 204, 0x8A: 206, 0x8B: 304, 0x8C: 400, 0x8D: 404, 0x8E: 500}[block[0]]
    if len(block) > 2 and block[0] in (0x48, 0x08, 0x18) and not block[1] & 0x80:
        return int(block[2:2 + block[1]])
    return None


def fetch(port, path, body=None, tls=False, timeout=30):
    """(status, body) of one request on a connection of its own, with windows large enough that
    a reply of up to 2 GiB needs no window updates."""
    stream = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        if tls:
            stream = client_context().wrap_socket(stream, server_hostname="localhost")
        settings = struct.pack(">HI", INITIAL_WINDOW_SIZE, LARGEST_WINDOW)
        stream.sendall(PREFACE + frame(SETTINGS, 0, 0, settings) +
                       frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", LARGEST_WINDOW - 65535)) +
                       request("https" if tls else "http", path.encode(), body))
        status, received = None, b""
        while True:
            kind, flags, stream_id, payload = read_frame(stream)
            if kind == SETTINGS and not flags & ACK:
                stream.sendall(frame(SETTINGS, ACK, 0))
            elif kind == GOAWAY:
                raise ConnectionError("GOAWAY")
            elif stream_id != 1:
                continue
            elif kind == RST_STREAM:
                raise ConnectionError(f"stream reset with {int.from_bytes(payload, 'big')}")
            elif kind in (DATA, HEADERS):
                if kind == HEADERS and status is None:
                    status = status_of(payload)
                elif kind == DATA:
                    received += unpadded(payload, flags)
                if flags & END_STREAM:
                    return status, received
    finally:
        stream.close()


def client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.set_alpn_protocols(["h2"])
    return context


def unpadded(payload, flags):
    return payload[1:len(payload) - payload[0]] if flags & PADDED else payload


def read_frame(stream):
    head = read_exactly(stream, 9)
    payload = read_exactly(stream, int.from_bytes(head[:3], "big"))
    return head[3], head[4], int.from_bytes(head[5:], "big") & 0x7FFFFFFF, payload


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        piece = stream.recv(count - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def open_answered(port, context, path=b"/hello"):
    """One connection whose GET of `path` was answered and whose settings were acknowledged."""
    stream = socket.create_connection(("127.0.0.1", port), timeout=10)
    if context:
        stream = context.wrap_socket(stream, server_hostname="localhost")
        if stream.selected_alpn_protocol() != "h2":
            raise ConnectionError(f"ALPN chose {stream.selected_alpn_protocol()}")
    opening = frame(SETTINGS, 0, 0)
    if path != b"/hello":
        opening = frame(SETTINGS, 0, 0, struct.pack(">HI", INITIAL_WINDOW_SIZE, LARGEST_WINDOW)) + \
            frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", LARGEST_WINDOW - 65535))
    stream.sendall(PREFACE + opening + request("https" if context else "http", path))
    body, answered, settled = b"", False, False
    while not (answered and settled):
        kind, flags, stream_id, payload = read_frame(stream)
        if kind == SETTINGS:
            if flags & ACK:
                settled = True
            else:
                stream.sendall(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            stream.sendall(frame(PING, ACK, 0, payload))
        elif kind == GOAWAY:
            raise ConnectionError("GOAWAY")
        elif stream_id == 1 and kind in (DATA, HEADERS):
            if kind == DATA:
                body += unpadded(payload, flags)
            if flags & END_STREAM:
                if body != REPLY and path == b"/hello" or not body:
                    raise ConnectionError(f"answered with {body!r}")
                answered = True
    return stream


def main() -> int:
    port, count = int(sys.argv[1]), int(sys.argv[2])
    context = client_context() if "--tls" in sys.argv[3:] else None
    path = sys.argv[sys.argv.index("--path") + 1].encode() if "--path" in sys.argv else b"/hello"
    held = []
    try:
        for _ in range(count):
            held.append(open_answered(port, context, path))
    except (OSError, ConnectionError) as error:
        print(f"failed after {len(held)} connections: {error}", flush=True)
        return 1
    print(f"ready {len(held)}", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
