"""An HTTP/2 client on a raw socket, for the cases no ordinary client makes: several streams of
one connection that end differently, resets in a burst, a window never opened, a connection
left idle. Prints what the server did, one line per event, in order:

    <stream> <status> <body>    a reply that ended its stream
    <stream> reset <code>       the server reset the stream
    goaway <code> last=<id>     the server sent GOAWAY
    closed                      the server closed the connection

Usage: h2_frames.py PORT CASE
"""

import contextlib
import io
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

from h2_tls import TIMEOUT, BioSocket, connect


class Client:
    def __init__(self, port, settings=None, connection=None):
        self.socket = connection or connect(port)
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.h2.local_settings = h2.settings.Settings(client=True, initial_values=settings or {})
        self.h2.initiate_connection()
        self.flush()
        self.replies = {}
        self.done = set()
        self.pending = b""
        self.ended = False

    def flush(self):
        self.socket.sendall(self.h2.data_to_send())

    def request(self, method, path, body=b"", end=True):
        stream = self.h2.get_next_available_stream_id()
        headers = [(":method", method), (":path", path), (":scheme", "http"),
                   (":authority", "localhost")]
        self.h2.send_headers(stream, headers, end_stream=end and not body)
        for offset in range(0, len(body), 16384):
            self.h2.send_data(stream, body[offset:offset + 16384],
                              end_stream=end and offset + 16384 >= len(body))
        self.flush()
        return stream

    def events(self, until, open_window=True):
        """Prints events until `until()` holds, the connection ends, or time runs out."""
        deadline = time.monotonic() + TIMEOUT
        while not until() and not self.ended and time.monotonic() < deadline:
            try:
                data = self.socket.recv(65536)
            except (ConnectionResetError, socket.timeout):
                data = b""
            except ssl.SSLError:
                print("cut")  # over TLS, with no close_notify
                self.ended = True
                break
            if not data:
                print("closed")
                self.ended = True
                break
            self.pending += data
            for frame in self.frames():
                for event in self.h2.receive_data(frame):
                    self.handle(event, open_window)
            try:
                self.flush()
            except OSError:
                pass

    def frames(self):
        """The whole frames received, one at a time: the library takes a GOAWAY as the end of
        everything, and a server that stops still finishes the streams GOAWAY names."""
        while len(self.pending) >= 9:
            end = 9 + int.from_bytes(self.pending[:3], "big")
            if len(self.pending) < end:
                return
            frame, self.pending = self.pending[:end], self.pending[end:]
            yield frame
            if self.h2.state_machine.state == h2.connection.ConnectionState.CLOSED:
                self.h2.state_machine.state = h2.connection.ConnectionState.CLIENT_OPEN

    def handle(self, event, open_window):
        if isinstance(event, h2.events.ResponseReceived):
            status = dict(event.headers)[":status"]
            self.replies[event.stream_id] = [status, b""]
        elif isinstance(event, h2.events.DataReceived):
            self.replies[event.stream_id][1] += event.data
            if open_window:
                self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            status, body = self.replies[event.stream_id]
            print(event.stream_id, status, body.decode())
            self.done.add(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            print(event.stream_id, "reset", int(event.error_code))
            self.done.add(event.stream_id)
        elif isinstance(event, h2.events.ConnectionTerminated):
            print(f"goaway {int(event.error_code)} last={event.last_stream_id}")
        sys.stdout.flush()


def never():
    return False


def streams(port, paths):
    """Requests on one connection, all at once ("METHOD PATH", or "METHOD PATH=SIZE" with a
    body of SIZE bytes); events until each has ended."""
    client = Client(port)
    for path in paths:
        method, _, path = path.partition(" ")
        body = b""
        if "=" in path:
            path, _, size = path.partition("=")
            body = b"x" * int(size)
        client.request(method, path, body)
    client.events(lambda: len(client.done) == len(paths))


def rapid_reset(port):
    """Streams opened and reset at once, far faster than any client needs to."""
    client = Client(port)
    for _ in range(1000):
        stream = client.request("GET", "/text")
        client.h2.reset_stream(stream)
    try:
        client.flush()
    except OSError:
        pass
    client.events(never)


def closed_window(port):
    """A client that grants no window: the reply's body can never be sent."""
    client = Client(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    client.request("GET", "/big")
    client.events(lambda: 1 in client.done, open_window=False)


def idle(port):
    """A connection with nothing asked."""
    client = Client(port)
    client.events(never)


def held(port):
    """One request whose handler holds its reply (for a stop); says when it is sent."""
    client = Client(port)
    client.request("GET", "/held")
    print("sent")
    sys.stdout.flush()
    client.events(never)


def handover(port):
    """Over TLS 1.3: the preface, many requests and a body larger than a TLS record, all in the
    packet of the handshake's Finished. Prints each reply's stream, status and body size, in
    stream order."""
    connection = BioSocket(port)
    client = Client(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20}, connection)
    streams = [client.request("GET", "/text") for _ in range(50)]
    streams.append(client.request("POST", "/echo", b"p" * (40 * 1024)))
    connection.release()
    quiet = io.StringIO()
    with contextlib.redirect_stdout(quiet):
        client.events(lambda: len(client.done) == len(streams))
    for stream in sorted(client.replies):
        status, body = client.replies[stream]
        print(stream, status, len(body), body[:4].decode())


def stalled(port):
    """Asks for large replies with every window open, then reads nothing, with a small
    receive buffer, until the server gives up on them or a while has passed."""
    client = Client(port, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: (1 << 31) - 1},
                    connect(port, receive_buffer=4096))
    client.h2.increment_flow_control_window((1 << 31) - 1 - 65535)
    for _ in range(8):
        client.request("GET", "/big")
    print("sent")
    sys.stdout.flush()
    time.sleep(4)


CASES = {
    "handover": handover,
    "stalled": stalled,
    "rapid_reset": rapid_reset,
    "closed_window": closed_window,
    "idle": idle,
    "held": held,
}

if __name__ == "__main__":
    port, case = int(sys.argv[1]), sys.argv[2]
    if case == "streams":
        streams(port, sys.argv[3:])
    else:
        CASES[case](port)
