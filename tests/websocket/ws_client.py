"""WebSocket clients for the WebSocket tests: one scenario per run, its outcome printed as lines.

Usage: ws_client.py SCENARIO URL [ARGUMENT]. URL is ws://host:port/path, or unix:PATH:/path for a
Unix socket. Scenarios on the `websockets` library speak the protocol as a browser would; the
raw ones (wsproto's handshake, frames built by hand) send what no library client would.
"""

import asyncio
import os
import socket
import ssl
import struct
import zlib
import sys

import websockets
import wsproto
import wsproto.events as events
from wsproto.extensions import PerMessageDeflate


def connect(url, **options):
    options.setdefault("open_timeout", 20)
    options.setdefault("close_timeout", 20)
    options.setdefault("ping_interval", None)
    options.setdefault("max_size", None)
    if url.startswith("unix:"):
        _, path, resource = url.split(":", 2)
        return websockets.unix_connect(path, "ws://localhost" + resource, **options)
    if url.startswith("wss:"):
        options["ssl"] = ssl.create_default_context(cafile=os.environ["WS_CA_FILE"])
    return websockets.connect(url, **options)


def describe(message):
    if isinstance(message, bytes):
        return "binary " + message.hex()
    return "text " + message


async def echo(url, _):
    async with connect(url, compression=None) as ws:
        await ws.send("hello")
        print(describe(await ws.recv()))
        await ws.send(b"\x00\x01\xff")
        print(describe(await ws.recv()))
        await ws.send(["frag", "ment", "ed"])  # one message in three frames
        print(describe(await ws.recv()))
        await ws.send([b"\x01", b"\x02"])
        print(describe(await ws.recv()))


async def size(url, length):
    async with connect(url, compression=None) as ws:
        payload = "a" * int(length)
        try:
            # The server may refuse the message from its header on, while it is still being sent.
            await ws.send(payload)
            echoed = await ws.recv()
            print("echoed", len(echoed), echoed == payload)
        except websockets.ConnectionClosed as closed:
            print("closed", closed.rcvd.code if closed.rcvd else 1006)


async def compress(url, offer):
    async with connect(url, compression="deflate" if offer == "offer" else None) as ws:
        print("extensions", ws.response_headers.get("Sec-WebSocket-Extensions", "none"))
        payload = "compressible " * 10000
        await ws.send(payload)
        print("echoed", (await ws.recv()) == payload)


async def bomb(url, length):
    # Deflates to a few kilobytes; it is the inflated size that counts.
    async with connect(url, compression="deflate") as ws:
        try:
            await ws.send("\0" * int(length))
            await ws.recv()
            print("echoed")
        except websockets.ConnectionClosed as closed:
            print("closed", closed.rcvd.code if closed.rcvd else 1006)


async def subprotocol(url, offered):
    async with connect(url, subprotocols=offered.split(",")) as ws:
        print("subprotocol", ws.subprotocol or "none")


async def status(url, _):
    try:
        async with connect(url):
            print("opened")
    except websockets.InvalidStatusCode as refused:
        print("status", refused.status_code)


async def first(url, _):
    async with connect(url) as ws:
        print(describe(await ws.recv()))


async def count(url, expected):
    async with connect(url) as ws:
        for number in range(int(expected)):
            message = await ws.recv()
            if message != str(number):
                print("out of order at", number, message)
                return
        print("in order", expected)


async def stop(url, _):
    async with connect(url) as ws:
        try:
            # A stop may reach the connection as soon as it opens, before this is sent.
            await ws.send("ready")
            while True:
                await ws.recv()
        except websockets.ConnectionClosed as closed:
            print("closed", closed.rcvd.code if closed.rcvd else 1006)


async def keepalive(url, seconds):
    # The library answers the server's pings, so that the connection outlives the idle timeout.
    async with connect(url) as ws:
        await asyncio.sleep(float(seconds))
        await ws.send("alive")
        print(describe(await ws.recv()))


def raw_connect(url, first_bytes=b"", deflate=False):
    """A handshake by wsproto over a plain socket, offering permessage-deflate if `deflate`;
    returns the socket, the connection, and the events that came with the handshake's answer."""
    host_port, _, resource = url[len("ws://"):].partition("/")
    host, _, port = host_port.rpartition(":")
    sock = socket.create_connection((host, int(port)), timeout=20)
    connection = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
    offered = [PerMessageDeflate()] if deflate else []
    request = connection.send(events.Request(host=host, target="/" + resource,
                                             extensions=offered))
    sock.sendall(request + first_bytes)
    while True:
        data = sock.recv(65536)
        if not data:
            raise SystemExit("closed during the handshake")
        connection.receive_data(data)
        received = list(connection.events())
        for index, event in enumerate(received):
            if isinstance(event, events.AcceptConnection):
                return sock, connection, received[index + 1:]
            if isinstance(event, events.RejectConnection):
                raise SystemExit("rejected %d" % event.status_code)


def frame(opcode, payload, fin=True, rsv=0, masked=True, length=None):
    """One frame built by hand, so that it may break the rules."""
    first_byte = (0x80 if fin else 0) | (rsv << 4) | opcode
    length = len(payload) if length is None else length
    mask_bit = 0x80 if masked else 0
    if length < 126:
        head = struct.pack("!BB", first_byte, mask_bit | length)
    elif length < 65536:
        head = struct.pack("!BBH", first_byte, mask_bit | 126, length)
    else:
        head = struct.pack("!BBQ", first_byte, mask_bit | 127, length)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(byte ^ key[index % 4] for index, byte in enumerate(payload))


def read_all(sock, enough=lambda data: False):
    """What the server sends until `enough` says so of it, or until it ends the connection."""
    data = b""
    while not enough(data):
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def server_frames(data):
    """The frames in `data` (the server's are unmasked): (fin, rsv1, opcode, payload) each."""
    frames = []
    while len(data) >= 2:
        length = data[1] & 0x7F
        offset = 2
        if length == 126:
            length = struct.unpack("!H", data[2:4])[0]
            offset = 4
        elif length == 127:
            length = struct.unpack("!Q", data[2:10])[0]
            offset = 10
        frames.append((data[0] & 0x80, data[0] & 0x40, data[0] & 0x0F,
                       data[offset:offset + length]))
        data = data[offset + length:]
    return frames


def reaction(data):
    """What the server answered: its messages ("text", "binary" or "pong" with the payload),
    reassembled from their fragments and inflated, then its close code (None without one)."""
    inflater = zlib.decompressobj(-15)
    answered = []
    message = None
    for fin, rsv1, opcode, payload in server_frames(data):
        if opcode == 0x8:
            return answered, struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
        if opcode == 0xA:
            answered.append(("pong", payload))
            continue
        if opcode in (0x1, 0x2):
            message = ["text" if opcode == 0x1 else "binary", payload, rsv1]
        else:
            message[1] += payload
        if fin:
            kind, whole, compressed = message
            if compressed:
                whole = inflater.decompress(whole + b"\x00\x00\xff\xff")
            answered.append((kind, whole))
    return answered, None


def read_until_close(sock):
    """The code of the close frame the server sends (None without one), then the end."""
    return reaction(read_all(sock))[1]


def deflated(payload):
    """`payload` compressed as one permessage-deflate message, its final empty block removed."""
    compressor = zlib.compressobj(wbits=-15)
    return (compressor.compress(payload) + compressor.flush(zlib.Z_SYNC_FLUSH))[:-4]


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


class Answers:
    """A row's expectation that the connection stays sound: the server answers with these
    messages, and closes with 1000 when the client then closes."""

    def __init__(self, *messages):
        self.messages = list(messages)

    def __repr__(self):
        return "answers %r" % self.messages


NORMAL_CLOSE = frame(0x8, close_payload(1000))


def row(name, frames, expected, deflate=False):
    return name, frames, expected, deflate


# How a server must react to what a client sends (RFC 6455 sections 5 to 7, RFC 7692), row by
# row as the sections of the Autobahn test suite check it: the close code the server fails the
# connection with, or the messages it answers with when the frames are sound. "/echo" sends
# back every message it receives.
PROTOCOL_CASES = [
    # section 1, framing: payload lengths at each size of the length field, and masking
    row("text-empty", [frame(0x1, b"")], Answers(("text", b""))),
    row("text-125", [frame(0x1, b"*" * 125)], Answers(("text", b"*" * 125))),
    row("text-126", [frame(0x1, b"*" * 126)], Answers(("text", b"*" * 126))),
    row("binary-65535", [frame(0x2, b"\xfe" * 65535)], Answers(("binary", b"\xfe" * 65535))),
    row("binary-65536", [frame(0x2, b"\xfe" * 65536)], Answers(("binary", b"\xfe" * 65536))),
    row("text-unmasked", [frame(0x1, b"hi", masked=False)], 1002),
    # section 2, pings and pongs
    row("ping-125", [frame(0x9, b"p" * 125)], Answers(("pong", b"p" * 125))),
    row("ping-payload-126", [frame(0x9, b"p" * 126)], 1002),
    row("ping-fragmented", [frame(0x9, b"p", fin=False)], 1002),
    row("pong-unsolicited", [frame(0xA, b"x"), frame(0x1, b"after")],
        Answers(("text", b"after"))),
    # section 3, reserved bits (RSV1 is permessage-deflate's, and none was negotiated)
    row("rsv1-uncompressed", [frame(0x1, b"hi", rsv=4)], 1002),
    row("rsv2", [frame(0x1, b"hi", rsv=2)], 1002),
    row("rsv3-on-ping", [frame(0x9, b"", rsv=1)], 1002),
    # section 4, opcodes
    row("opcode-3", [frame(0x3, b"")], 1002),
    row("opcode-11", [frame(0xB, b"")], 1002),
    # section 5, fragmentation
    row("fragments", [frame(0x1, b"frag", fin=False), frame(0x0, b"ment", fin=False),
                      frame(0x0, b"ed")], Answers(("text", b"fragmented"))),
    row("ping-between-fragments",
        [frame(0x1, b"a", fin=False), frame(0x9, b"p"), frame(0x0, b"b")],
        Answers(("pong", b"p"), ("text", b"ab"))),
    row("empty-first-fragment", [frame(0x2, b"", fin=False), frame(0x0, b"\xfe" * 4000)],
        Answers(("binary", b"\xfe" * 4000))),
    row("continuation-first", [frame(0x0, b"x")], 1002),
    row("continuation-after-final", [frame(0x1, b"a"), frame(0x0, b"b")], 1002),
    row("text-inside-fragments", [frame(0x1, b"a", fin=False), frame(0x1, b"b")], 1002),
    row("close-fragmented", [frame(0x8, close_payload(1000), fin=False)], 1002),
    # section 6, UTF-8
    row("valid-utf8", [frame(0x1, "κόσμε".encode())], Answers(("text", "κόσμε".encode()))),
    row("valid-utf8-split-in-a-character",
        [frame(0x1, b"\xce", fin=False), frame(0x0, b"\xba")], Answers(("text", b"\xce\xba"))),
    row("invalid-utf8", [frame(0x1, b"\xce\xba\xe1\xbd\xb9\xcf\x83\xed\xa0\x80")], 1007),
    row("invalid-utf8-fragmented", [frame(0x1, b"\xce", fin=False), frame(0x0, b"\xff")], 1007),
    row("overlong-utf8", [frame(0x1, b"\xc0\xaf")], 1007),
    row("truncated-utf8-end", [frame(0x1, b"\xe2\x82")], 1007),
    # section 7, close handling
    row("close-normal", [frame(0x8, close_payload(1000, b"bye"))], 1000),
    row("close-empty", [frame(0x8, b"")], (1000, 1005)),
    row("close-code-1011", [frame(0x8, close_payload(1011))], 1011),
    row("close-code-3000", [frame(0x8, close_payload(3000))], 3000),
    row("close-code-4999", [frame(0x8, close_payload(4999))], 4999),
    row("close-code-999", [frame(0x8, close_payload(999))], 1002),
    row("close-code-1004", [frame(0x8, close_payload(1004))], 1002),
    row("close-code-1005", [frame(0x8, close_payload(1005))], 1002),
    row("close-code-1006", [frame(0x8, close_payload(1006))], 1002),
    row("close-code-1016", [frame(0x8, close_payload(1016))], 1002),
    row("close-code-2999", [frame(0x8, close_payload(2999))], 1002),
    # Codes from 5000 up are undefined; failing (1002) and echoing are both sound.
    row("close-code-5000", [frame(0x8, close_payload(5000))], (1002, 5000)),
    row("close-payload-1-byte", [frame(0x8, b"\x03")], 1002),
    row("close-payload-126", [frame(0x8, close_payload(1000, b"r" * 124))], 1002),
    row("close-reason-invalid-utf8", [frame(0x8, close_payload(1000, b"\xff"))], (1002, 1007)),
    row("frame-after-close", [frame(0x8, close_payload(1000)), frame(0x1, b"late")], 1000),
    # section 9, limits: a header announcing more than the largest message, and fragments that
    # add up to more
    row("length-beyond-limit", [frame(0x2, b"", length=2 * 1024 * 1024)], 1009),
    row("fragments-beyond-limit",
        [frame(0x2, b"\0" * 600000, fin=False), frame(0x0, b"\0" * 600000)], 1009),
    # sections 12 and 13, permessage-deflate: messages compressed, whole and in fragments;
    # RSV1 only on a message's first frame, never on a control frame
    row("deflated-text", [frame(0x1, deflated(b"squeeze " * 1000), rsv=4)],
        Answers(("text", b"squeeze " * 1000)), deflate=True),
    row("deflated-in-fragments",
        [frame(0x1, deflated(b"abc" * 500)[:10], rsv=4, fin=False),
         frame(0x0, deflated(b"abc" * 500)[10:])],
        Answers(("text", b"abc" * 500)), deflate=True),
    row("uncompressed-beside-deflate", [frame(0x2, b"plain")], Answers(("binary", b"plain")),
        deflate=True),
    row("deflate-rsv1-on-continuation",
        [frame(0x1, deflated(b"x" * 100), rsv=4, fin=False), frame(0x0, b"", rsv=4)], 1002,
        deflate=True),
    row("deflate-rsv1-on-ping", [frame(0x9, b"", rsv=4)], 1002, deflate=True),
    row("deflated-invalid-utf8", [frame(0x1, deflated(b"\xff\xfe"), rsv=4)], 1007,
        deflate=True),
    row("deflated-beyond-limit", [frame(0x2, deflated(b"\0" * (2 * 1024 * 1024)), rsv=4)], 1009,
        deflate=True),
]


def protocol(url, _):
    for name, frames, expected, deflate in PROTOCOL_CASES:
        sock, _connection, _ = raw_connect(url, deflate=deflate)
        sock.sendall(b"".join(frames))
        data = b""
        if isinstance(expected, Answers):
            # The answers first: a server may drop what it has not sent once the client closes.
            data = read_all(sock, lambda data: len(reaction(data)[0]) >= len(expected.messages))
            sock.sendall(NORMAL_CLOSE)
        answered, code = reaction(data + read_all(sock))
        sock.close()
        if isinstance(expected, Answers):
            sound = answered == expected.messages and code == 1000
        else:
            sound = code in (expected if isinstance(expected, tuple) else (expected,))
        shown = [(kind, payload[:8], len(payload)) for kind, payload in answered]
        print(name, "ok" if sound else "answered %s then %s" % (shown, code))
    print("cases", len(PROTOCOL_CASES))


def leftover(url, _):
    # A frame sent with the handshake, before the 101: the server must not lose it.
    sock, connection, received = raw_connect(url, frame(0x1, b"early"))
    while True:
        for event in received:
            if isinstance(event, events.TextMessage):
                print("text", event.data)
                return
        data = sock.recv(65536)
        if not data:
            print("closed")
            return
        connection.receive_data(data)
        received = list(connection.events())


def nopong(url, _):
    # Answers nothing: the server pings, then gives up on the connection.
    sock, connection, received = raw_connect(url)
    pinged = any(isinstance(event, events.Ping) for event in received)
    while True:
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            data = b""
        if not data:
            break
        connection.receive_data(data)
        for event in connection.events():
            pinged = pinged or isinstance(event, events.Ping)
    print("pinged" if pinged else "not pinged", "closed")


SCENARIOS = {
    "echo": echo, "size": size, "compress": compress, "bomb": bomb,
    "subprotocol": subprotocol, "status": status, "first": first, "count": count,
    "stop": stop, "keepalive": keepalive,
}
RAW_SCENARIOS = {"protocol": protocol, "leftover": leftover, "nopong": nopong}

if __name__ == "__main__":
    scenario, url = sys.argv[1], sys.argv[2]
    argument = sys.argv[3] if len(sys.argv) > 3 else ""
    if scenario in RAW_SCENARIOS:
        RAW_SCENARIOS[scenario](url, argument)
    else:
        asyncio.run(SCENARIOS[scenario](url, argument))
    sys.stdout.flush()
