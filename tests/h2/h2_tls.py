"""The connection h2_frames.py and h2_conformance.py speak over: TCP, or TLS with ALPN h2
when H2_TLS names the highest version to offer ("1.2" or "1.3"). Over TLS a connection that
ends without the server's close_notify raises ssl.SSLError rather than reading as closed.

BioSocket drives TLS itself, on memory BIOs, so that the client's first HTTP/2 bytes leave in
the same packet as its handshake's Finished."""

import os
import socket
import ssl

TIMEOUT = 20.0


def context():
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    tls.set_alpn_protocols(["h2"])
    # Python sets it by default: a cut connection would read as one closed with close_notify.
    tls.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    if os.environ.get("H2_TLS") == "1.2":
        tls.maximum_version = ssl.TLSVersion.TLSv1_2
    return tls


def connect(port, receive_buffer=0, timeout=TIMEOUT):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    raw.settimeout(timeout)
    raw.connect(("127.0.0.1", port))
    if not os.environ.get("H2_TLS"):
        return raw
    tls = context().wrap_socket(raw, suppress_ragged_eofs=False)
    assert tls.selected_alpn_protocol() == "h2"
    return tls


class BioSocket:
    """A TLS 1.3 client whose handshake's last flight waits, with all that is sent after it,
    until `release`."""

    def __init__(self, port):
        self.raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context().wrap_bio(self.incoming, self.outgoing)
        self.holding = True
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.raw.sendall(self.outgoing.read())
                self.incoming.write(self.raw.recv(65536))
        assert self.tls.version() == "TLSv1.3" and self.tls.selected_alpn_protocol() == "h2"

    def sendall(self, data):
        self.tls.write(data)
        if not self.holding:
            self.raw.sendall(self.outgoing.read())

    def release(self):
        self.holding = False
        self.raw.sendall(self.outgoing.read())

    def recv(self, size):
        while True:
            try:
                return self.tls.read(size)
            except ssl.SSLWantReadError:
                data = self.raw.recv(65536)
                if not data:
                    raise ssl.SSLEOFError("closed without close_notify")
                self.incoming.write(data)
            except ssl.SSLZeroReturnError:
                return b""
