#!/usr/bin/env python3
"""Holds COUNT idle HTTP/2 connections to 127.0.0.1:PORT, each after one answered GET /hello,
so that a server's memory per idle h2 connection can be read from outside.

    idle_h2.py PORT COUNT [--tls]

Cleartext connections speak h2 from the first byte (prior knowledge); with --tls they
negotiate "h2" by ALPN over TLS 1.3. Prints "ready N" once N connections are open and
answered, then holds them until its standard input closes. The few frames needed are written
by hand, so that the client's side is the same small thing for every server.
"""
import socket
import ssl
import struct
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, PING, GOAWAY = 0x0, 0x1, 0x4, 0x6, 0x7
END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8
REPLY = b"Hello, world!"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """A header field without indexing whose name is static table entry `index` (index < 15)."""
    return bytes([index, len(value)]) + value


def request(scheme):
    # :method GET (2), :scheme http (6) or https (7), then :path and :authority as literals.
    block = bytes([0x82, 0x87 if scheme == "https" else 0x86])
    block += literal(4, b"/hello") + literal(1, b"bench")
    return frame(HEADERS, END_STREAM | END_HEADERS, 1, block)


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        piece = stream.recv(count - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def open_answered(port, context):
    """One connection whose GET /hello was answered and whose settings were acknowledged."""
    stream = socket.create_connection(("127.0.0.1", port), timeout=10)
    if context:
        stream = context.wrap_socket(stream, server_hostname="localhost")
        if stream.selected_alpn_protocol() != "h2":
            raise ConnectionError(f"ALPN chose {stream.selected_alpn_protocol()}")
    stream.sendall(PREFACE + frame(SETTINGS, 0, 0) + request("https" if context else "http"))
    body, answered, settled = b"", False, False
    while not (answered and settled):
        head = read_exactly(stream, 9)
        length = int.from_bytes(head[:3], "big")
        kind, flags = head[3], head[4]
        stream_id = int.from_bytes(head[5:], "big") & 0x7FFFFFFF
        payload = read_exactly(stream, length)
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
                if flags & PADDED:
                    payload = payload[1:len(payload) - payload[0]]
                body += payload
            if flags & END_STREAM:
                if body != REPLY:
                    raise ConnectionError(f"answered with {body!r}")
                answered = True
    return stream


def main() -> int:
    port, count = int(sys.argv[1]), int(sys.argv[2])
    context = None
    if "--tls" in sys.argv[3:]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.set_alpn_protocols(["h2"])
    held = []
    try:
        for _ in range(count):
            held.append(open_answered(port, context))
    except (OSError, ConnectionError) as error:
        print(f"failed after {len(held)} connections: {error}", flush=True)
        return 1
    print(f"ready {len(held)}", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
