"""The echo and JSON resources: their replies, their 400 texts and their standard output."""

import http.client
import subprocess
import unittest

from demo_harness import (PORT, Connection, DemoTestCase, bad_request, exchange, logged, ok, post)


def json_ok(body):
    return ok(body, head=b"Content-Type: application/json\r\n")


def reader_error(line, message):
    return bad_request(b"<unspecified file>(%d): %s" % (line, message))


class EchoTest(DemoTestCase):
    def test_replies_with_the_body_byte_for_byte_and_logs_it(self):
        bodies = [
            b"hello",
            b"\0\xff\xfe binary\r\n\r\nGET / HTTP/1.1\r\n\r\n",
            bytes(range(256)) * 4096,  # 1 MiB
        ]
        for body in bodies:
            with self.subTest(length=len(body)):
                self.assertEqual(exchange(post(b"/string", body)), ok(body))
                self.assertEqual(self.demo.stdout.take(len(logged(body))), logged(body))

    def test_the_empty_body_has_the_exact_reply_and_log(self):
        self.assertEqual(exchange(post(b"/string", b"")),
                         b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        self.assertEqual(self.demo.stdout.take(15), b"Received: 0\r\n\r\n")

    def test_pipelined_requests_each_see_only_their_declared_body(self):
        with Connection() as connection:
            connection.send(post(b"/string", b"first") + post(b"/json", b'{"lastName":"B",'
                            b'"firstName":"A"}') + post(b"/string", b"third"))
            self.assertEqual(connection.read_reply(), ok(b"first"))
            self.assertEqual(connection.read_reply(), json_ok(b"A B"))
            self.assertEqual(connection.read_reply(), ok(b"third"))
        expected = (logged(b"first") + logged(b'{"lastName":"B","firstName":"A"}') +
                    b"Received: " + logged(b"third"))
        self.assertEqual(self.demo.stdout.take(len(expected)), expected)

    def test_curl_gets_its_upload_back(self):
        body = "Grüße, \"quoted\" & <tagged>\n".encode() * 100
        result = subprocess.run(
            ["curl", "-sS", "--max-time", "60", "--noproxy", "*", "--data-binary", "@-",
             f"http://127.0.0.1:{PORT}/string"],
            input=body, capture_output=True, timeout=90, check=True)
        self.assertEqual(result.stdout, body)
        self.assertEqual(self.demo.stdout.take(len(logged(body))), logged(body))

    def test_chunked_uploads_reach_the_resource_decoded(self):
        # curl sends a body from standard input chunked, as http.client sends a generator's.
        result = subprocess.run(
            ["curl", "-sS", "--max-time", "60", "--noproxy", "*", "-T", "-", "-X", "POST",
             f"http://127.0.0.1:{PORT}/string"],
            input=b"hello", capture_output=True, timeout=90, check=True)
        self.assertEqual(result.stdout, b"hello")
        self.assertEqual(self.demo.stdout.take(len(logged(b"hello"))), logged(b"hello"))

        def generator():
            yield b"hel"
            yield b"lo"
            yield b"x" * 1000

        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            connection.request("POST", "/string", body=generator())
            reply = connection.getresponse()
            self.assertEqual(reply.read(), b"hello" + b"x" * 1000)
        finally:
            connection.close()
        body = b"hello" + b"x" * 1000
        self.assertEqual(self.demo.stdout.take(len(logged(body))), logged(body))


NESTING = 1000  # the deepest nesting the JSON resource parses
JSON_LIMIT = 1024 * 1024  # the largest body it parses


def nested(depth, inner=b""):
    return b"[" * depth + inner + b"]" * depth


def named(first, last, extra=b""):
    return b'{"firstName":"%s","lastName":"%s"%s}' % (first, last, extra)


def padded(size):
    """A document of exactly `size` bytes that names A and B."""
    frame = named(b"A", b"B", b',"pad":""')
    return named(b"A", b"B", b',"pad":"%s"' % (b"x" * (size - len(frame))))


class JsonTest(DemoTestCase):
    # (body, reply, whether the label of the second log write follows the body in the log)
    CASES = [
        # Nesting up to the bound is parsed, one level more is refused before parsing.
        (nested(NESTING), bad_request(b"No such node (lastName)"), True),
        (named(b"A", b"B", b',"deep":' + nested(NESTING - 1)), json_ok(b"A B"), True),
        (nested(NESTING + 1), reader_error(1, b"nested deeper than 1000 levels"), False),
        (b'{"a":' * (NESTING + 1), reader_error(1, b"nested deeper than 1000 levels"), False),
        (b'{\n"a":\n' + nested(NESTING), reader_error(3, b"nested deeper than 1000 levels"),
         False),
        # Brackets inside strings are text, escaped quotes do not end a string, and an escaped
        # backslash does not escape the quote after it.
        (named(b"[{" * 3000, b'\\"' + b"[" * 3000), json_ok(b"[{" * 3000 + b' "' + b"[" * 3000),
         True),
        (named(b"A", b"\\\\", b',"deep":' + nested(NESTING)),
         reader_error(1, b"nested deeper than 1000 levels"), False),
        # The size bound: checked before the body is parsed.
        (padded(JSON_LIMIT), json_ok(b"A B"), True),
        (padded(JSON_LIMIT + 1), bad_request(b"<unspecified file>: document larger than 1048576 "
                                             b"bytes"), False),
        (b'{"firstName":"John","lastName":"Smith"}', json_ok(b"John Smith"), True),
        (b'{"firstName":1,"lastName":2}', json_ok(b"1 2"), True),
        (b'{"firstName":true,"lastName":null}', json_ok(b"true null"), True),
        (b' \r\n\t{"lastName":"Smith","age":42,"firstName":"John","tags":["a"]} \n',
         json_ok(b"John Smith"), True),
        (b'{"firstName":"J\\u00f6rg","lastName":"M\\u00fcller \\"Jr\\""}',
         json_ok('Jörg Müller "Jr"'.encode()), True),
        (b'{"firstName":{"a":1},"lastName":[1]}', json_ok(b" "), True),
        (b"", reader_error(1, b"expected value"), False),
        (b"   ", reader_error(1, b"expected value"), False),
        (b'{"firstName":"John"}', bad_request(b"No such node (lastName)"), True),
        (b"{}", bad_request(b"No such node (lastName)"), True),
        (b'["John","Smith"]', bad_request(b"No such node (lastName)"), True),
        (b'{"lastName":"Smith"}', bad_request(b"No such node (firstName)"), True),
        (b'{"firstName":"a","lastName":"b"} {}', reader_error(1, b"garbage after data"), False),
        (b'{\n"firstName"\n"John"}', reader_error(3, b"expected ':'"), False),
        (b'{"firstName":"a" "lastName":"b"}', reader_error(1, b"expected '}' or ','"), False),
        (b"[1 2]", reader_error(1, b"expected ']' or ','"), False),
        (b"{firstName:1}", reader_error(1, b"expected key string"), False),
        (b'{"firstName":"\xff","lastName":"b"}', reader_error(1, b"invalid code sequence"), False),
    ]

    def test_replies_and_logs(self):
        for path in (b"/json", b"/"):
            for body, reply, second_label in self.CASES:
                with self.subTest(path=path, body=body):
                    self.assertEqual(exchange(post(path, body)), reply)
                    log = logged(body) + (b"Received: " if second_label else b"")
                    self.assertEqual(self.demo.stdout.take(len(log)), log)

    def test_the_empty_body_error_is_37_bytes(self):
        reply = exchange(post(b"/json", b""))
        self.assertEqual(
            reply, b"HTTP/1.1 400 Bad Request\r\nContent-Length: 37\r\n\r\n"
                   b"<unspecified file>(1): expected value")
        self.assertEqual(self.demo.stdout.take(15), b"Received: 0\r\n\r\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
