#!/usr/bin/env python3
"""TLS clients for the HTTPS tests, verifying the server against the test's own authority.

  tls_client.py PORT CA session         keep-alive, pipelining, then the close after the last
  tls_client.py PORT CA version V       one request with only TLS version V (1, 1.1, 1.2, 1.3)
  tls_client.py PORT CA sessions N      N requests, each on a connection of its own
  tls_client.py PORT CA vanish N        N clients that leave in the middle of the handshake
  tls_client.py PORT CA send            the bytes on standard input, then all that comes back
  tls_client.py PORT CA records         standard input's parts between NUL bytes, each in a TLS
                                        record of its own and all in one TCP segment; then all
                                        that comes back, and how the stream ended

Prints what it saw, one line per step; every wait is bounded.
"""
import socket
import ssl
import struct
import sys
import time
import warnings

# Old versions are deprecated in Python too; asking for them is the point here.
warnings.filterwarnings("ignore", category=DeprecationWarning)

PORT, CA, MODE = int(sys.argv[1]), sys.argv[2], sys.argv[3]
INFO = b"GET /info HTTP/1.1\r\n\r\n"
INFO_REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def context(version=None):
    made = ssl.create_default_context(cafile=CA)
    if version:
        made.minimum_version = made.maximum_version = version
        made.set_ciphers("DEFAULT:@SECLEVEL=0")  # let the client offer what it would refuse
    return made


def connect(version=None):
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    # Unsuppressed, an end of the stream without close_notify raises instead of reading b"".
    return context(version).wrap_socket(raw, server_hostname="localhost",
                                        suppress_ragged_eofs=False)


def read_exactly(stream, count):
    received = b""
    while len(received) < count:
        chunk = stream.recv(count - len(received))
        if not chunk:
            break
        received += chunk
    return received


def read_to_end(stream):
    """All that arrives, and how the stream ended: "close_notify" or the failure."""
    received = b""
    try:
        while True:
            chunk = stream.recv(65536)
            if not chunk:
                return received, "close_notify"
            received += chunk
    except ssl.SSLEOFError:
        return received, "truncated"
    except OSError as error:
        return received, type(error).__name__


def session():
    with connect() as stream:
        print(stream.version() in ("TLSv1.2", "TLSv1.3"))
        stream.sendall(INFO)
        print(read_exactly(stream, len(INFO_REPLY)) == INFO_REPLY)
        stream.sendall(INFO + INFO + b"GET /info HTTP/1.1\r\nConnection: close\r\n\r\n")
        received, ending = read_to_end(stream)
        print(received == INFO_REPLY * 3, ending)
    # A request sent behind the last one is not served, and does not cost the reply before it.
    with connect() as stream:
        stream.sendall(b"GET /info HTTP/1.1\r\nConnection: close\r\n\r\n" + INFO * 50)
        received, ending = read_to_end(stream)
        print(received == INFO_REPLY, ending)


def version(name):
    wanted = {"1": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
              "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[name]
    try:
        with connect(wanted) as stream:
            stream.sendall(b"GET /info HTTP/1.1\r\nConnection: close\r\n\r\n")
            received, ending = read_to_end(stream)
            print("served" if received == INFO_REPLY else "not served", ending)
    except ssl.SSLError:
        print("refused")


def sessions(count):
    served = 0
    for _ in range(count):
        with connect() as stream:
            stream.sendall(b"GET /info HTTP/1.1\r\nConnection: close\r\n\r\n")
            received, ending = read_to_end(stream)
            served += received == INFO_REPLY and ending == "close_notify"
    print(served)


def vanish(count):
    """Sends a real ClientHello, then leaves: in turn after half of it, after all of it, and
    after the server's first reply, by a close or by a reset."""
    for client in range(count):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context().wrap_bio(incoming, outgoing, server_hostname="localhost")
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        stage = client % 3
        raw.sendall(hello[: len(hello) // 2] if stage == 0 else hello)
        if stage == 2:
            raw.recv(1024)
        if client % 2:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()
    print(count)


def send():
    """Prints how many bytes came back, how the stream ended, and after how many seconds."""
    with connect() as stream:
        began = time.monotonic()
        stream.sendall(sys.stdin.buffer.read())
        received, ending = read_to_end(stream)
        print(len(received), ending, round(time.monotonic() - began))


def records():
    parts = sys.stdin.buffer.read().split(b"\0")
    with connect() as stream:
        # Corked, the records leave together, as a client's pipelined requests often do.
        stream.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        for part in parts:
            stream.sendall(part)
        stream.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
        received, ending = read_to_end(stream)
        sys.stdout.buffer.write(received + b" " + ending.encode() + b"\n")


if MODE == "session":
    session()
elif MODE == "version":
    version(sys.argv[4])
elif MODE == "sessions":
    sessions(int(sys.argv[4]))
elif MODE == "vanish":
    vanish(int(sys.argv[4]))
elif MODE == "send":
    send()
elif MODE == "records":
    records()
