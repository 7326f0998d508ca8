"""The information page and the path-capture resource."""

import http.client
import unittest

from demo_harness import PORT, TIMEOUT, Connection, DemoTestCase, exchange, file_refused, get, ok


def page(port, request_line, *fields):
    head = b"<h1>Request from 127.0.0.1 (%d)</h1>%s<br>" % (port, request_line)
    return head + b"".join(b"%s: %s<br>" % field for field in fields)


class InfoTest(DemoTestCase):
    def info(self, request):
        """The reply to `request` and the client port the page must name."""
        with Connection() as connection:
            connection.send(request)
            return connection.read_reply(), connection.local_port()

    def test_the_page_shows_peer_request_line_and_fields(self):
        reply, port = self.info(b"GET /info HTTP/1.1\r\nHost: x\r\n\r\n")
        body = page(port, b"GET /info HTTP/1.1", (b"Host", b"x"))
        self.assertEqual(reply, ok(body))
        # A client port always has five digits (the ephemeral range starts at 32768).
        self.assertEqual(len(body), 72)

    def test_request_line_variants(self):
        cases = [
            (b"GET /info HTTP/1.0\r\nHost: x\r\n\r\n", b"GET /info HTTP/1.0", [(b"Host", b"x")]),
            (b"GET /info HTTP/1.1\r\n\r\n", b"GET /info HTTP/1.1", []),
            (b"GET /info HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n", b"GET /info HTTP/1.1",
             [(b"Cookie", b"a=1"), (b"Cookie", b"b=2")]),
        ]
        for request, line, fields in cases:
            with self.subTest(request=request):
                reply, port = self.info(request)
                self.assertEqual(reply, ok(page(port, line, *fields)))

    def test_request_values_are_escaped(self):
        # A name holds only token characters, of which & and ' need escaping.
        reply, port = self.info(b"GET /info HTTP/1.1<i>\r\n"
                                b"X-&'b: <script>alert(\"x\")</script> & 'y'\r\n\r\n")
        body = page(port, b"GET /info HTTP/1.1&lt;i&gt;",
                    (b"X-&amp;&#39;b",
                     b"&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;y&#39;"))
        self.assertEqual(reply, ok(body))

    def test_http_client_sees_each_of_its_fields(self):
        client = http.client.HTTPConnection("127.0.0.1", PORT, timeout=TIMEOUT)
        try:
            client.request("GET", "/info", headers={"X-Demo": "value with spaces"})
            reply = client.getresponse()
            body = reply.read()
            port = client.sock.getsockname()[1]
        finally:
            client.close()
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.getheader("Content-Length"), str(len(body)))
        self.assertTrue(body.startswith(b"<h1>Request from 127.0.0.1 (%d)</h1>GET /info HTTP/1.1"
                                        b"<br>" % port), body)
        for field in (b"Host: 127.0.0.1:8080<br>", b"X-Demo: value with spaces<br>",
                      b"Accept-Encoding: identity<br>"):
            self.assertIn(field, body)


class MatchTest(DemoTestCase):
    def test_replies_with_the_captured_digits(self):
        for digits in (b"123", b"007", b"0", b"12345678901234567890"):
            with self.subTest(digits=digits):
                self.assertEqual(exchange(get(b"/match/" + digits)), ok(digits))

    def test_paths_the_pattern_rejects_fall_back_to_static_files(self):
        for path in (b"/match/", b"/match/12a", b"/match/-1", b"/match/1/2", b"/match/12?x=1",
                     b"/match/%31"):
            with self.subTest(path=path):
                self.assertEqual(exchange(get(path)), file_refused(path, b"file does not exist"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
