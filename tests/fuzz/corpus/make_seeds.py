#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into the directories next to this script.

Run it again after changing a seed; files are named after what they exercise. A connection
seed is the byte stream followed by where to cut it, in the layout that the fuzz target reads
from the end of its input: the piece lengths (16-bit, low byte first, last piece first), their
number, and a last byte whose lowest bit asks for a pause between pieces.

Files named found_* are inputs that fuzzing found to reach further; they are kept as found.
"""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent


def write(target, name, data):
    directory = HERE / target
    directory.mkdir(exist_ok=True)
    (directory / name).write_bytes(data if isinstance(data, bytes) else data.encode("latin-1"))


def connection(name, stream, cuts=(), pause=False):
    """`cuts`: the ascending positions at which the stream is cut into pieces."""
    data = stream.encode("latin-1") if isinstance(stream, str) else stream
    lengths = [end - start for start, end in zip((0,) + tuple(cuts), cuts)]
    trailer = b"".join(struct.pack("<H", length) for length in reversed(lengths))
    write("connection", name, data + trailer + bytes([len(cuts), int(pause)]))


GET = "GET {} HTTP/1.1\r\nHost: x\r\n\r\n"

HEADS = {
    "simple": "GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n",
    "query": "POST /a/b?x=1&y=2 HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
    "lower_method": "get / HTTP/1.1\r\n\r\n",
    "version_extra": "GET / HTTP/1.1 extra\r\n\r\n",
    "version_empty": "GET / HTTP/\r\n\r\n",
    "version_at_end": "GET / HTTP/",
    "empty_method": " / HTTP/1.1\r\n\r\n",
    "lower_protocol": "GET / http/1.1\r\n\r\n",
    "https": "GET / HTTPS/1.1\r\n\r\n",
    "space_in_path": "GET /a b HTTP/1.1\r\n\r\n",
    "two_spaces": "GET  / HTTP/1.1\r\n\r\n",
    "no_version": "GET /\r\n\r\n",
    "blank": "\r\n\r\n",
    "bare_line_feeds": "GET / HTTP/1.1\nHost: x\nA: b\n\n",
    "field_spacing": "GET / HTTP/1.1\r\nHost:x\r\nA:  two\r\nB:\ttab\r\nD:\r\n"
    "E: \r\nF:a:b:c\r\nG: end \t\r\n\r\n",
    "same_name": "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nY: 0\r\nX-A: 3\r\n\r\n",
    "no_colon_line": "GET / HTTP/1.1\r\nA: 1\r\nX\r\nB: 2\r\n\r\nbody",
    "content_lengths": "POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length:  3 \r\n"
    "CONTENT-LENGTH: 4\r\n\r\nabcd",
    "content_length_odd": "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
    "high_bytes": "GET /\xe9 HTTP/1.1\r\nN\xe4me: v\xff\r\n\r\n",
    "high_bytes_value": "GET /\xe9 HTTP/1.1\r\nName: v\xff\x7f\x01\r\n\r\n",
    # Lines end at a line feed, with or without a carriage return before it.
    "bare_line_feed_length": "POST /string HTTP/1.1\r\nHost: a\r\nContent-Length: 40\nX: y\r\n\r\n"
    "abcdGET /match/666 HTTP/1.1\r\nHost: s\r\n\r\n",
    "bare_line_feed_value": "GET / HTTP/1.1\nX-Token: secret\n\n",
    "line_feed_then_crlf": "GET / HTTP/1.1\nA: 1\n\r\nbody",
    "crlf_then_line_feed": "GET / HTTP/1.1\r\nA: 1\r\n\nbody",
    # Refused as malformed: a carriage return that ends no line, a line without a colon, a
    # name that is not a token, a folded line.
    "stray_cr_request_line": "GET /\r HTTP/1.1\r\n\r\n",
    "stray_cr_field": "GET / HTTP/1.1\r\nA: 1\rContent-Length: 5\r\n\r\nhello",
    "cr_cr_lf": "GET / HTTP/1.1\r\nA: 1\r\r\n\r\n",
    "cr_blank_line": "GET / HTTP/1.1\r\nA: 1\r\n\r\r\n\r\n",
    "colonless_then_length": "POST / HTTP/1.1\r\nHost: a\r\nJunk\r\nContent-Length: 36\r\n\r\n"
    "GET /match/666 HTTP/1.1\r\nHost: s\r\n\r\n",
    "space_before_colon": "POST / HTTP/1.1\r\nContent-Length : 36\r\n\r\n",
    "tab_before_colon": "POST / HTTP/1.1\r\nContent-Length\t: 36\r\n\r\n",
    "empty_name": "GET / HTTP/1.1\r\n: x\r\n\r\n",
    "separator_names": "GET / HTTP/1.1\r\n(A): 1\r\nB/C: 2\r\n\r\n",
    "token_marks": "GET / HTTP/1.1\r\n!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n",
    "obs_fold": "GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\tagain\r\n\r\n",
    "obs_fold_first": "POST / HTTP/1.1\r\n Content-Length: 36\r\n\r\n",
}
for name, head in HEADS.items():
    write("parse_head", name, head)

LENGTHS = {
    "zero": "0", "twelve": "12", "blanks": " \t 7\t ", "inner_blank": "1 2", "largest":
    "18446744073709551615", "too_large": "18446744073709551616", "long_zeros": "0" * 30 + "1",
    "twenty_nines": "9" * 20, "minus": "-1", "plus": "+5", "suffix": "12abc", "empty": "",
    "only_blanks": " \t", "line_feed": "5\n", "nul": "5\x00",
}
for name, value in LENGTHS.items():
    write("content_length", name, value)

TARGETS = {
    "plain": "/items/42", "query": "/search?q=a+b&lang=en&&x=", "escapes": "/a%20b?k%3D=%26v%2B+",
    "malformed": "?a=%4&b=%zz&c=%", "high_bytes": "/\xe9?\xff=%FF%00", "marks": "??=&=?",
}
for name, target in TARGETS.items():
    write("target", name, target)


def chunked(name, coded, max_body=0, max_line=32, max_trailers=64, piece=7):
    """The limits and piece size go last, in the order the fuzz target takes them from the end."""
    data = coded.encode("latin-1") if isinstance(coded, str) else coded
    write("chunked_decoder", name,
          data + bytes([(piece - 1) % 64, max_trailers, max_line, max_body // 16]))


CHUNKED = {
    "one_chunk": "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
    "empty": "0\r\n\r\n",
    "many_chunks": "3\r\nhel\r\n2\r\nlo\r\nA\r\n0123456789\r\n0\r\n\r\n",
    "leading_zeros": "0005\r\nhello\r\n000\r\n\r\n",
    "extensions": "5 \t;a=b;c=\"d e\"\r\nhello\r\n0;last\r\n\r\n",
    "trailers": "1\r\nx\r\n0\r\nExpires: never\r\nX-Sum:\t1\r\n\r\n",
    "partial": "5\r\nhel",
    "bare_line_feed": "5\nhello\r\n0\r\n\r\n",
    "bare_cr": "5\r\rhello",
    "no_crlf_after_data": "5\r\nhelloX\r\n",
    "blank_without_extension": "5 \r\nhello\r\n",
    "hex_prefix": "0x5\r\nhello\r\n",
    "signed": "-5\r\n",
    "largest_size": "7fffffffffffffff\r\nab",
    "size_overflow": "8000000000000000\r\n",
    "folded_trailer": "0\r\nA: 1\r\n 2\r\n\r\n",
    "trailer_without_colon": "0\r\nno colon\r\n\r\n",
    "control_in_extension": "5;a\x00b\r\nhello\r\n",
    "high_bytes": "2;\xe9\r\n\xff\xfe\r\n0\r\nN\xe4me: v\xff\r\n\r\n",
}
for name, coded in CHUNKED.items():
    chunked(name, coded)
chunked("body_at_limit", "A\r\n0123456789\r\n6\r\n012345\r\n0\r\n\r\n", max_body=16)
chunked("body_over_limit", "A\r\n0123456789\r\n7\r\n", max_body=16)
chunked("line_at_limit", "5;abc\r\nhello\r\n0\r\n\r\n", max_line=7)
chunked("line_over_limit", "5;abcd\r\nhello\r\n0\r\n\r\n", max_line=7)
chunked("trailers_at_limit", "0\r\nA: b\r\nC: d\r\n\r\n", max_trailers=12)
chunked("trailers_over_limit", "0\r\nA: b\r\nC: de\r\n\r\n", max_trailers=12)
chunked("byte_at_a_time", "3\r\nabc\r\n0\r\nT: v\r\n\r\n", piece=1)

connection("get", GET.format("/items/42"))
connection("pipelined", GET.format("/items/1") + GET.format("/echo") + GET.format("/nowhere"))
connection("pipelined_split", GET.format("/items/1") + GET.format("/items/2"), cuts=(10, 30, 47),
           pause=True)
body = "POST /echo HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world"
connection("body_with_head", body + GET.format("/echo"))
connection("body_split", body + GET.format("/echo"), cuts=(len(body) - 8, len(body) - 3),
           pause=True)
connection("body_last_byte_late", body, cuts=(len(body) - 1,), pause=True)
connection("body_short", "POST /echo HTTP/1.1\r\nContent-Length: 20\r\n\r\nonly ten b")
connection("body_behind_colonless_line",
           "POST /echo HTTP/1.1\r\nX\r\nContent-Length: 2\r\n\r\nab" + GET.format("/echo"))
connection("bare_line_feed_length",
           "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 40\nX: y\r\n\r\n"
           "abcdGET /echo/666 HTTP/1.1\r\nHost: s\r\n\r\n" + GET.format("/echo"))
connection("bare_line_feed_heads", "GET /echo HTTP/1.1\nHost: x\n\nGET /items/1 HTTP/1.1\nA: b\n\r\n",
           cuts=(17, 18, 45), pause=True)
connection("space_before_colon",
           "POST /echo HTTP/1.1\r\nContent-Length : 2\r\n\r\nab" + GET.format("/echo"))
connection("folded_length",
           "POST /echo HTTP/1.1\r\nX: 1\r\n Content-Length: 2\r\n\r\nab" + GET.format("/echo"))
connection("stray_cr", "POST /echo HTTP/1.1\r\nX: 1\rContent-Length: 2\r\n\r\nab"
           + GET.format("/echo"))
connection("content_length_invalid", "POST /echo HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n")
connection("content_length_disagree",
           "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
connection("content_length_agree",
           "POST /echo HTTP/1.1\r\nContent-Length: 2\r\ncontent-length:  2\t\r\n\r\nab"
           + GET.format("/echo"))
connection("content_length_too_large",
           "POST /echo HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + GET.format("/echo"))
connection("content_length_negative", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\nx")
connection("chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\n\r\n" + GET.format("/echo"), cuts=(60,))
connection("chunked_with_length", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
           "Content-Length: 3\r\n\r\nabc" + GET.format("/echo"))
connection("chunked_pieces", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
           "3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nT: v\r\n\r\n" + GET.format("/echo"),
           cuts=(55, 62, 70, 80), pause=True)
connection("chunked_not_last", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
           "0\r\n\r\n" + GET.format("/echo"))
connection("chunked_bare_line_feed", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\nhello\r\n0\r\n\r\n" + GET.format("/echo"))
connection("chunked_too_large", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           "8000\r\nab\r\n0\r\n\r\n" + GET.format("/echo"))
connection("coding_unknown", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc"
           + GET.format("/echo"))
connection("expect_continue", "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\n"
           "Content-Length: 5\r\n\r\nhello" + GET.format("/echo"), cuts=(60,), pause=True)
connection("upgrade", "GET /echo HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
           "\x81\x05hello")
connection("upgrade_after_request", GET.format("/echo") + "GET / HTTP/1.1\r\nupgrade:\r\n\r\n",
           cuts=(20,))
connection("connection_close", "GET /echo HTTP/1.1\r\nConnection: CLOSE\r\n\r\n"
           + GET.format("/echo"))
connection("keep_alive_list", "GET /echo HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n"
           + GET.format("/echo"))
connection("http10", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + GET.format("/echo"))
connection("http2_version", "GET /echo HTTP/2\r\n\r\n" + GET.format("/echo"))
connection("close_after_reply", GET.format("/close") + GET.format("/echo"))
connection("pieces", GET.format("/pieces") + GET.format("/pieces"), cuts=(5,))
connection("handler_throws", GET.format("/throw") + GET.format("/echo"))
connection("handler_drops", GET.format("/echo") + GET.format("/drop") + GET.format("/echo"))
connection("no_handler", "DELETE /echo HTTP/1.1\r\n\r\n" + GET.format("/echo"))
connection("rejected_after_reply", GET.format("/echo") + "GET / http/1.1\r\n\r\n")
connection("bare_line_feeds", "GET /echo HTTP/1.1\nHost: x\n\r\n\r\n" + GET.format("/echo"))
connection("delimiter_split", GET.format("/items/7") * 2, cuts=(27, 28, 29), pause=True)
connection("long_path", GET.format("/items/" + "9" * 1500))
connection("head_at_limit", "GET /echo HTTP/1.1\r\nX: " + "a" * (4096 - 27) + "\r\n\r\n"
           + GET.format("/echo"), cuts=(3000,), pause=True)
connection("head_over_limit", "GET /echo HTTP/1.1\r\nX: " + "a" * 4100 + "\r\n\r\n",
           cuts=(2000, 4095), pause=True)
connection("head_never_ends", "GET /echo HTTP/1.1\r\nX: y\r\n" * 4, cuts=(3,))
connection("empty", "")


def framing(name, received, head_length, unparsed_head, declared, near_limit=False):
    """Four little-endian 64-bit fields, in the order the fuzz target takes them; the last one's
    lowest bit asks for a declared length anywhere in the 63-bit range. The third, once the head
    lines left unparsed, is no longer read; it stays so that saved inputs keep their meaning."""
    raw = (declared << 1) | int(near_limit)
    write("body_framing", name,
          struct.pack("<QQQQ", received, head_length, unparsed_head, raw % (1 << 64)))


framing("body_whole_and_next", 200, 60, 10, 40)
framing("body_missing", 100, 60, 0, 4096)
framing("no_body", 60, 60, 3, 0)
framing("nothing_but_head", 18, 18, 0, 5)
framing("declared_huge", 1000, 40, 2, (1 << 63) - 1, near_limit=True)


# Reply heads as handlers write them; the first byte says whether they answer a HEAD request.
REPLIES = {
    "length": "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
    "chunked": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
               "3\r\nabc\r\n0\r\n\r\n",
    "until_end": "HTTP/1.0 404 Not Found\nServer: x\n\nbody",
    "hop_by_hop": "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nKeep-Alive: 5\r\nX-Hop: 1\r\n"
                  "Upgrade: h2c\r\nProxy-Connection: x\r\nTE: trailers\r\nTE: gzip\r\n\r\n",
    "informational": "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
    "not_modified": "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
    "partial": "HTTP/1.1 200 OK\r\nA: b",
    "invalid_status": "HTTP/1.1 20x OK\r\n\r\n",
    "folded": "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n",
    "codings": "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n"
               "Transfer-Encoding: chunked;x=1\r\n\r\n",
    "lengths": "HTTP/1.1 200 OK\r\nContent-Length: 007\r\nContent-Length:  7 \r\n\r\n",
}
for name, reply in REPLIES.items():
    write("reply_head", name, "\0" + reply)
write("reply_head", "head_request", "\1" + REPLIES["length"])


def h2_frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream_id) + payload


def h2_literal(name, value):
    return bytes([0, len(name)]) + name + bytes([len(value)]) + value


# After the connection preface, which the target sends itself: a byte giving the size of the
# pieces the stream arrives in, then the client's frames. HPACK blocks from the static table
# (GET, https, /) and literals.
H2_GET = b"\x82\x87\x84" + h2_literal(b":authority", b"example.org")
H2_POST = b"\x83\x87\x84" + h2_literal(b":authority", b"x") + h2_literal(b"content-length", b"5")
H2_SETTINGS = h2_frame(0x4, 0, 0)
H2_SESSIONS = {
    "get": H2_SETTINGS + h2_frame(0x1, 0x5, 1, H2_GET),
    "post": H2_SETTINGS + h2_frame(0x1, 0x4, 1, H2_POST) + h2_frame(0x0, 0x1, 1, b"hello"),
    "continuation": H2_SETTINGS + h2_frame(0x1, 0x1, 1, H2_GET[:3]) +
                    h2_frame(0x9, 0x4, 1, H2_GET[3:]),
    "reset": H2_SETTINGS + h2_frame(0x1, 0x5, 1, H2_GET) + h2_frame(0x3, 0, 1, b"\0\0\0\x08"),
    "ping_window": H2_SETTINGS + h2_frame(0x6, 0, 0, b"12345678") +
                   h2_frame(0x8, 0, 0, b"\0\0\x10\0") + h2_frame(0x1, 0x5, 3, H2_GET),
    "cookies_host": H2_SETTINGS + h2_frame(0x1, 0x5, 1, H2_GET + h2_literal(b"cookie", b"a=1") +
                                           h2_literal(b"cookie", b"b=2") +
                                           h2_literal(b"host", b"example.org")),
    "malformed": H2_SETTINGS + h2_frame(0x1, 0x5, 1, H2_GET + h2_literal(b"Upper", b"x")) +
                 h2_frame(0x1, 0x5, 3, h2_literal(b"te", b"gzip") + H2_GET),
    "goaway": H2_SETTINGS + h2_frame(0x7, 0, 0, b"\0\0\0\0\0\0\0\0"),
}
for name, frames in H2_SESSIONS.items():
    write("h2_session", name, bytes([9]) + frames)


def multipart(name, body, boundary="b", piece=7, max_parts=8, max_head_bytes=256,
              max_head_fields=4):
    """The cutting, the limits and the boundary go last, in the order the fuzz target takes
    them from the end: the boundary's bytes as indexes into "ab-"."""
    data = body.encode("latin-1") if isinstance(body, str) else body
    boundary_bytes = ["ab-".index(c) for c in boundary]
    write("multipart", name,
          data + bytes(reversed(boundary_bytes)) +
          bytes([len(boundary) - 1, max_head_fields, max_head_bytes // 2, max_parts, piece]))


FORM_FIELD = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n"
FORM_FILE = ("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n\x00\xff\r\n--a\r\r\n-b\r\n")
MULTIPART = {
    "form": "preamble\r\n" + FORM_FIELD + FORM_FILE + "--b--\r\nepilogue",
    "empty_parts": "--b\r\nContent-Disposition: form-data; name=e\r\n\r\n\r\n"
                   "--b\r\nContent-Disposition: form-data; name=f; filename=\"\"\r\n\r\n\r\n--b--",
    "padding": "--b \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b--  \r\n",
    "truncated": FORM_FIELD + "--b\r\nContent-Disposition: form-data; name=c\r\n\r\npartial\r\n--",
    "bad_heads": "--b\r\nContent-Disposition: form-data; filename=x\r\n\r\n",
    "malformed": FORM_FIELD + "--bb\r\n",
    "bare_line_feed": "--b\nContent-Disposition: form-data; name=a\n\nx\n--b--",
}
for name, body in MULTIPART.items():
    multipart(name, body)
multipart("whole", "\r\n" + FORM_FIELD + "--b--", piece=0)
multipart("byte_at_a_time", FORM_FIELD + FORM_FILE + "--b--", piece=1)
multipart("dashes", FORM_FIELD.replace("--b", "----") + "------", boundary="--")
multipart("too_many_parts", FORM_FIELD * 3 + "--b--", max_parts=2)
multipart("head_too_large", FORM_FIELD + FORM_FILE + "--b--", max_head_bytes=60)
multipart("too_many_fields", FORM_FILE + "--b--", max_head_fields=1)


def h2_path(path):
    return bytes([0x04, len(path)]) + path  # ":path" by its index, the value as a literal


# The same frames to a real server, and requests to each of its routes. The first byte says
# where the stream is cut in two.
H2_ROUTES = {
    "echo": h2_frame(0x1, 0x4, 1, b"\x83\x87" + h2_path(b"/echo") + H2_POST[3:]) +
            h2_frame(0x0, 0x1, 1, b"hello"),
    "pieces": h2_frame(0x1, 0x5, 1, b"\x82\x87" + h2_path(b"/pieces") + H2_GET[3:]),
    "failures": h2_frame(0x1, 0x5, 1, b"\x82\x87" + h2_path(b"/throw") + H2_GET[3:]) +
                h2_frame(0x1, 0x5, 3, b"\x82\x87" + h2_path(b"/drop") + H2_GET[3:]) +
                h2_frame(0x1, 0x5, 5, b"\x82\x87" + h2_path(b"/close") + H2_GET[3:]),
    "items": h2_frame(0x1, 0x5, 1, b"\x82\x87" + h2_path(b"/items/12") + H2_GET[3:]) +
             h2_frame(0x1, 0x5, 3, b"\x82\x87" + h2_path(b"/items/34") + H2_GET[3:]),
}
for name, frames in {**H2_SESSIONS, **{k: H2_SETTINGS + v for k, v in H2_ROUTES.items()}}.items():
    write("h2_connection", name, bytes([len(frames) // 2]) + frames)
