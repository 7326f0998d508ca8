"""Request bodies sent over HTTP/2 the way a web application's clients send them, on the raw
client of h2_frames.py, for what curl cannot show: how far the server's window lets a body run
ahead of its handler, a body left open, a body cut off by a reset. Prints what h2_frames.py
prints, and

    stalled <bytes>     the client's window shut after <bytes> of the body, and stayed shut

Usage: h2_uploads.py PORT CASE PATH SIZE
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from h2_frames import TIMEOUT, Client  # noqa: E402

STALL = 0.3  # seconds without a window update that count as a shut window


def receive(client, timeout):
    """Takes in what the server sent within `timeout`; False when nothing came."""
    client.socket.settimeout(timeout)
    try:
        data = client.socket.recv(65536)
    except socket.timeout:
        return False
    finally:
        client.socket.settimeout(TIMEOUT)
    if not data:
        print("closed")
        client.ended = True
        return True
    client.pending += data
    for frame in client.frames():
        for event in client.h2.receive_data(frame):
            client.handle(event, True)
    client.flush()
    return True


def stall(port, path, size):
    """Sends SIZE bytes as fast as the windows allow; says where they first stayed shut."""
    client = Client(port)
    stream = client.request("POST", path, end=False)
    left, stalled = size, False
    deadline = time.monotonic() + TIMEOUT
    while left > 0 and not client.ended and time.monotonic() < deadline:
        window = client.h2.local_flow_control_window(stream)
        if window > 0:
            piece = min(window, left, client.h2.max_outbound_frame_size)
            left -= piece
            client.h2.send_data(stream, b"x" * piece, end_stream=left == 0)
            client.flush()
        elif not receive(client, STALL) and not stalled:
            stalled = True
            print("stalled", size - left)
            sys.stdout.flush()
    client.events(lambda: stream in client.done)


def open_body(port, path, size, declared=False):
    """The head and SIZE bytes of a body that never ends; events until the stream is reset."""
    client = Client(port)
    if declared:
        stream = client.h2.get_next_available_stream_id()
        client.h2.send_headers(stream, [(":method", "POST"), (":path", path), (":scheme", "http"),
                                        (":authority", "localhost"),
                                        ("content-length", str(size))])
        client.flush()
    else:
        stream = client.request("POST", path, b"x" * size, end=False)
    resets = []
    handle = client.handle

    def noting(event, open_window):
        handle(event, open_window)
        if type(event).__name__ == "StreamReset":
            resets.append(event.stream_id)

    client.handle = noting
    client.events(lambda: stream in resets)


def reset_body(port, path, size):
    """SIZE bytes of a body, then the client resets the stream; then a GET /text beside it.
    The reset waits for the answer to a PING sent behind the body: the server answers it only
    once it has taken the head in and called the handler, which then has a read to fail. Sent
    at once, the reset could close the stream before its handler ever ran."""
    client = Client(port)
    stream = client.request("POST", path, b"x" * size, end=False)
    client.h2.ping(b"readbody")
    client.flush()
    acknowledged = []
    handle = client.handle

    def noting(event, open_window):
        handle(event, open_window)
        if type(event).__name__ == "PingAckReceived":
            acknowledged.append(event)

    client.handle = noting
    client.events(lambda: acknowledged)
    client.h2.reset_stream(stream)
    client.flush()
    after = client.request("GET", "/text")
    client.events(lambda: after in client.done)


def declared_body(port, path, size):
    """The head of a body whose content-length says SIZE, and none of the body."""
    open_body(port, path, size, declared=True)


def expect(port, path, size):
    """A head that asks "expect: 100-continue", and SIZE bytes of body once told to send them;
    events until the stream ends, and, when the body was never sent, until it is reset."""
    client = Client(port)
    stream = client.h2.get_next_available_stream_id()
    client.h2.send_headers(stream, [(":method", "POST"), (":path", path), (":scheme", "http"),
                                    (":authority", "localhost"), ("expect", "100-continue")])
    client.flush()
    sent, resets = [], []
    handle = client.handle

    def noting(event, open_window):
        handle(event, open_window)
        if type(event).__name__ == "InformationalResponseReceived":
            print(dict(event.headers)[":status"])
            client.h2.send_data(stream, b"x" * size, end_stream=True)
            sent.append(stream)
        elif type(event).__name__ == "StreamReset":
            resets.append(stream)

    client.handle = noting
    client.events(lambda: stream in client.done and (sent or resets))


CASES = {"expect": expect, "stall": stall, "open_body": open_body, "declared_body": declared_body,
         "reset_body": reset_body}

if __name__ == "__main__":
    CASES[sys.argv[2]](int(sys.argv[1]), sys.argv[3], int(sys.argv[4]))
