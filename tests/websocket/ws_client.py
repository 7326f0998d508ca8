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
import sys

import websockets
import wsproto
import wsproto.events as events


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
        await ws.send(payload)
        try:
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
        await ws.send("\0" * int(length))
        try:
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
        await ws.send("ready")
        try:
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


def raw_connect(url, first_bytes=b""):
    """A handshake by wsproto over a plain socket; returns the socket, the connection, and the
    events that came with the handshake's answer."""
    host_port, _, resource = url[len("ws://"):].partition("/")
    host, _, port = host_port.rpartition(":")
    sock = socket.create_connection((host, int(port)), timeout=20)
    connection = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
    request = connection.send(events.Request(host=host, target="/" + resource))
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


def read_until_close(sock):
    """The code of the close frame the server sends (None without one), then the end."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    # Server frames are unmasked; skip frames until the close frame.
    while len(data) >= 2:
        opcode = data[0] & 0x0F
        length = data[1] & 0x7F
        offset = 2
        if length == 126:
            length = struct.unpack("!H", data[2:4])[0]
            offset = 4
        elif length == 127:
            length = struct.unpack("!Q", data[2:10])[0]
            offset = 10
        payload = data[offset:offset + length]
        if opcode == 0x8:
            return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
        data = data[offset + length:]
    return None


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


# What a server must do with frames no sound client sends (RFC 6455 section 5 to 7, RFC 7692),
# as the Autobahn test suite's sections check it: the close code it answers with.
PROTOCOL_CASES = [
    # section 1, framing
    ("text-unmasked", [frame(0x1, b"hi", masked=False)], 1002),
    # section 2, pings and pongs
    ("ping-payload-126", [frame(0x9, b"p" * 126)], 1002),
    ("ping-fragmented", [frame(0x9, b"p", fin=False)], 1002),
    # section 3, reserved bits (RSV1 is permessage-deflate's, and none was negotiated)
    ("rsv1-uncompressed", [frame(0x1, b"hi", rsv=4)], 1002),
    ("rsv2", [frame(0x1, b"hi", rsv=2)], 1002),
    ("rsv3-on-ping", [frame(0x9, b"", rsv=1)], 1002),
    # section 4, opcodes
    ("opcode-3", [frame(0x3, b"")], 1002),
    ("opcode-11", [frame(0xB, b"")], 1002),
    # section 5, fragmentation
    ("continuation-first", [frame(0x0, b"x")], 1002),
    ("text-inside-fragments", [frame(0x1, b"a", fin=False), frame(0x1, b"b")], 1002),
    # section 6, UTF-8
    ("invalid-utf8", [frame(0x1, b"\xce\xba\xe1\xbd\xb9\xcf\x83\xed\xa0\x80")], 1007),
    ("invalid-utf8-fragmented", [frame(0x1, b"\xce", fin=False), frame(0x0, b"\xff")], 1007),
    ("truncated-utf8-end", [frame(0x1, b"\xe2\x82")], 1007),
    # section 7, close handling
    ("close-code-999", [frame(0x8, close_payload(999))], 1002),
    ("close-code-1005", [frame(0x8, close_payload(1005))], 1002),
    # Codes from 5000 up are undefined; failing (1002) and echoing are both sound.
    ("close-code-5000", [frame(0x8, close_payload(5000))], (1002, 5000)),
    ("close-payload-1-byte", [frame(0x8, b"\x03")], 1002),
    ("close-reason-invalid-utf8", [frame(0x8, close_payload(1000, b"\xff"))], (1002, 1007)),
    ("close-normal", [frame(0x8, close_payload(1000, b"bye"))], 1000),
    ("close-code-3000", [frame(0x8, close_payload(3000))], 3000),
    # section 9, limits: a frame header announcing more than the largest message
    ("length-beyond-limit", [frame(0x2, b"", length=2 * 1024 * 1024)], 1009),
]


def protocol(url, _):
    for name, frames, expected in PROTOCOL_CASES:
        sock, _connection, _ = raw_connect(url)
        sock.sendall(b"".join(frames))
        code = read_until_close(sock)
        sock.close()
        accepted = expected if isinstance(expected, tuple) else (expected,)
        print(name, "ok" if code in accepted else "answered %s, expected %s" % (code, expected))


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
