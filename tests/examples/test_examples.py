"""Each example program, started on a free loopback port and tried once with a real client.

    test_examples.py NAME     runs the tests of the example NAME (the programs are in
                              VANTOR_EXAMPLES_DIR, set by CTest)
"""

import gzip
import hashlib
import http.client
import json
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from loopback import SANITIZER_REPORT, free_port  # noqa: E402

TIMEOUT = 30.0


class ExampleTestCase(unittest.TestCase):
    """Starts the program named by `example` for the class, with its port as argument."""

    example = None
    arguments = ()

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.log_path = os.path.join(cls.directory.name, "output")
        # Another process may take the chosen port before the program binds it; choose again.
        for _ in range(3):
            cls.port = free_port()
            if cls.start():
                return
        raise AssertionError(f"{cls.example} found no free port: {cls.output()!r}")

    @classmethod
    def start(cls):
        """Whether the program listens; false when its port was taken meanwhile."""
        # The program alone holds the file open for writing; reading it anew each time leaves
        # the program's write position where it is.
        with open(cls.log_path, "wb") as log:
            cls.process = subprocess.Popen(
                [os.path.join(os.environ["VANTOR_EXAMPLES_DIR"], cls.example), str(cls.port),
                 *cls.arguments],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            if cls.process.poll() is not None:
                if b"Address already in use" in cls.output():
                    return False
                raise AssertionError(f"{cls.example} exited at start: {cls.output()!r}")
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                return True
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{cls.example} did not listen on port {cls.port}")
                time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.process.kill()
        cls.process.wait(timeout=TIMEOUT)
        output = cls.output()
        cls.directory.cleanup()
        if SANITIZER_REPORT.search(output):
            raise AssertionError(f"{cls.example} reported:\n" + output.decode(errors="replace"))

    @classmethod
    def output(cls):
        with open(cls.log_path, "rb") as log:
            return log.read()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def curl(self, *arguments):
        """curl's output for `arguments`: with --include, the reply's head and body as sent."""
        result = subprocess.run(["curl", "--silent", "--show-error", *arguments],
                                capture_output=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def reply(self, method, path, body=None, headers=None):
        """Status, head fields and body of one request, on a connection of its own."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()


class HelloTest(ExampleTestCase):
    example = "hello"

    def test_hello(self):
        self.assertEqual(self.curl("--include", self.url("/hello")),
                         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
                         "Hello, world\n")


    def test_a_port_in_use_is_one_line_and_status_1(self):
        result = subprocess.run([os.path.join(os.environ["VANTOR_EXAMPLES_DIR"], self.example),
                                 str(self.port)], capture_output=True, timeout=TIMEOUT)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.stderr, b"cannot listen on port %d: bind: Address already in use\n"
                         % self.port)


class RoutesTest(ExampleTestCase):
    example = "routes"

    def test_captures_query_and_the_404_fallback(self):
        cases = [
            ("GET", "/users/42", 200, "user 42\n"),
            ("GET", "/files/report.pdf", 200, "file report, type pdf\n"),
            ("GET", "/search?q=caf%C3%A9+au+lait&page=2&empty", 200,
             "q = café au lait\npage = 2\nempty = \n"),
            ("GET", "/search", 200, ""),
            # A query the route does not allow for, an unknown path, another method.
            ("GET", "/users/42?x=1", 404, "No route for GET /users/42\n"),
            ("GET", "/users/abc", 404, "No route for GET /users/abc\n"),
            ("DELETE", "/users/42", 404, "No route for DELETE /users/42\n"),
        ]
        for method, path, status, body in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.curl("--request", method, "--write-out", " %{http_code}",
                                           self.url(path)),
                                 f"{body} {status}")


class RestApiTest(ExampleTestCase):
    example = "rest_api"

    def request_json(self, method, path, document=None):
        body = None if document is None else json.dumps(document)
        status, fields, reply = self.reply(method, path, body)
        if status == 204:
            return status, fields, None
        self.assertEqual(fields["Content-Type"], "application/json")
        return status, fields, json.loads(reply)

    def test_create_read_list_delete(self):
        status, fields, tea = self.request_json("POST", "/items", {"name": "tea"})
        self.assertEqual(status, 201)
        self.assertEqual(fields["Location"], f"/items/{tea['id']}")
        self.assertEqual(tea["name"], "tea")
        _, _, coffee = self.request_json("POST", "/items", {"name": "coffee"})

        self.assertEqual(self.request_json("GET", fields["Location"]), (200, unittest.mock.ANY, tea))
        status, _, listed = self.request_json("GET", "/items")
        self.assertEqual((status, listed), (200, {"items": [tea, coffee]}))

        status, fields, _ = self.request_json("DELETE", f"/items/{tea['id']}")
        self.assertEqual(status, 204)
        self.assertNotIn("Content-Length", fields)
        self.assertEqual(self.request_json("GET", f"/items/{tea['id']}")[0], 404)
        self.assertEqual(self.request_json("DELETE", f"/items/{tea['id']}")[0], 404)
        self.assertEqual(self.request_json("GET", "/items")[2], {"items": [coffee]})
        self.assertEqual(self.request_json("GET", "/items?sort=name")[2], {"items": [coffee]})

    def test_refusals(self):
        cases = [
            ("POST", "/items", "{not json", 400, None),
            ("POST", "/items", '{"colour": "red"}', 400, None),
            ("GET", "/items/99999999999999999999999", None, 404, None),
            ("PUT", "/items", "{}", 405, "GET, POST"),
            ("PATCH", "/items/1", "{}", 405, "GET, DELETE"),
            ("BREW", "/items", None, 405, "GET, POST"),
            ("GET", "/elsewhere", None, 404, None),
        ]
        for method, path, body, status, allowed in cases:
            with self.subTest(method=method, path=path, body=body):
                got_status, fields, reply = self.reply(method, path, body)
                self.assertEqual((got_status, fields.get("Allow")), (status, allowed))
                self.assertIn("error", json.loads(reply))


class StreamingTest(ExampleTestCase):
    example = "streaming"

    def test_a_long_chunked_reply_arrives_whole(self):
        raw = subprocess.run(["curl", "--silent", "--raw", "--include", self.url("/numbers")],
                             capture_output=True, timeout=TIMEOUT, check=True).stdout
        head, _, chunked = raw.partition(b"\r\n\r\n")
        self.assertIn(b"\r\nTransfer-Encoding: chunked", head)
        # One chunk per piece, in order, and the last chunk.
        expected = b"".join(b"%x\r\n%s\r\n" % (len(line), line)
                            for line in (b"line %d\n" % number for number in range(10000)))
        self.assertTrue(chunked == expected + b"0\r\n\r\n", "the chunks differ")


class ServerSentEventsTest(ExampleTestCase):
    example = "server_sent_events"

    def test_events_arrive_one_by_one(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        connection.request("GET", "/events", headers={"Accept": "text/event-stream"})
        response = connection.getresponse()
        self.assertEqual(response.getheader("Content-Type"), "text/event-stream")
        arrivals, events = [], []
        for number in range(5):
            event = b""
            while not event.endswith(b"\n\n"):
                event += response.readline()
            arrivals.append(time.monotonic())
            events.append(event)
        self.assertEqual(events, [b"id: %d\ndata: tick %d\n\n" % (n, n) for n in range(5)])
        self.assertEqual(response.read(), b"")
        # Paced by the server, 200 ms apart: not all at once at the end.
        self.assertGreater(arrivals[-1] - arrivals[0], 0.6)
        # The connection carries the next request.
        connection.request("GET", "/events")
        self.assertTrue(connection.getresponse().read().startswith(b"id: 0\n"))
        connection.close()


class DeferredReplyTest(ExampleTestCase):
    example = "deferred_reply"

    def test_the_service_thread_serves_while_a_reply_is_being_made(self):
        results = {}
        deferred = threading.Thread(target=lambda: results.update(
            square=(self.reply("GET", "/square/12"), time.monotonic())))
        deferred.start()
        time.sleep(0.1)
        self.assertEqual(self.reply("GET", "/ping")[2], b"pong\n")
        pinged = time.monotonic()
        deferred.join(timeout=TIMEOUT)
        (status, _, body), answered = results["square"]
        self.assertEqual((status, body), (200, b"144\n"))
        self.assertLess(pinged, answered, "/ping waited for /square")


class MultiThreadedTest(ExampleTestCase):
    example = "multi_threaded"
    arguments = ("4",)

    def test_concurrent_hits_are_each_counted_once_while_a_handler_blocks(self):
        finished = {}
        blocked = threading.Thread(target=lambda: finished.update(
            block=(self.reply("GET", "/block")[2], time.monotonic())))
        blocked.start()
        time.sleep(0.1)
        counts, failures = [], []

        def hit_many():
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
            try:
                for _ in range(50):
                    connection.request("GET", "/hit")
                    counts.append(int(connection.getresponse().read()))
                    finished.setdefault("first hit", time.monotonic())
            except Exception as error:  # noqa: BLE001 - reported in the test's thread
                failures.append(error)
            finally:
                connection.close()

        clients = [threading.Thread(target=hit_many) for _ in range(6)]
        for client in clients:
            client.start()
        for client in clients + [blocked]:
            client.join(timeout=TIMEOUT)
        self.assertEqual(failures, [])
        self.assertEqual(sorted(counts), list(range(1, 301)))
        self.assertEqual(finished["block"][0], b"unblocked\n")
        self.assertLess(finished["first hit"], finished["block"][1], "the hits waited for /block")


class ErrorHookTest(ExampleTestCase):
    example = "error_hook"

    def wait_for_log(self, pattern):
        deadline = time.monotonic() + TIMEOUT
        while not re.search(pattern, self.output()):
            self.assertLess(time.monotonic(), deadline, f"no log line {pattern!r}: {self.output()!r}")
            time.sleep(0.05)

    def test_failures_are_logged_and_ordinary_closes_are_not(self):
        # Ordinary requests, the client closing its kept connection after each: nothing logged.
        self.assertEqual(self.curl("--data-binary", "x" * 1000, self.url("/upload")),
                         "1000 bytes\n")
        self.assertEqual(self.curl("--header", "Connection: close", self.url("/upload"),
                                   "--data-binary", "abc"), "3 bytes\n")

        result = subprocess.run(["curl", "--silent", "--header", "Connection: close",
                                 self.url("/fail")], capture_output=True, timeout=TIMEOUT)
        self.assertEqual((result.returncode, result.stdout), (52, b""))  # an empty reply
        self.wait_for_log(rb"error: 127\.0\.0\.1:\d+ GET /fail: Operation canceled \[generic:125\]\n")

        result = subprocess.run(["curl", "--silent", "--data-binary", "x" * 2000,
                                 self.url("/upload")], capture_output=True, timeout=TIMEOUT)
        self.assertNotEqual(result.returncode, 0)
        self.wait_for_log(rb"error: 127\.0\.0\.1:\d+ POST /upload: Message too long \[system:90\]\n")
        time.sleep(0.2)
        self.assertEqual(len(self.output().splitlines()), 2, self.output())


class AccessLogTest(ExampleTestCase):
    """Common Log Format, one line per reply, the server's own refusals included."""

    example = "access_log"

    def wait_for_lines(self, count):
        deadline = time.monotonic() + TIMEOUT
        while len(self.output().splitlines()) < count:
            self.assertLess(time.monotonic(), deadline, f"too few lines: {self.output()!r}")
            time.sleep(0.05)
        return self.output().decode().splitlines()

    def test_each_reply_is_one_line(self):
        start = len(self.output().splitlines())
        hello = self.curl("--include", self.url("/hello?name=you"))
        self.assertIn("Hello, you\n", hello)
        self.assertRegex(hello, r"Date: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n")
        self.assertEqual(self.reply("DELETE", "/hello")[0], 405)
        self.assertEqual(self.reply("GET", "/nowhere")[0], 404)
        lines = self.wait_for_lines(start + 3)[start:]
        clf = r'127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d \+0000\] '
        self.assertRegex(lines[0], clf + rf'"GET /hello\?name=you HTTP/1\.1" 200 {len(hello)}$')
        self.assertRegex(lines[1], clf + r'"DELETE /hello HTTP/1\.1" 405 \d+$')
        self.assertRegex(lines[2], clf + r'"GET /nowhere HTTP/1\.1" 404 \d+$')


class AccessLogJsonTest(ExampleTestCase):
    example = "access_log"
    arguments = ("json",)

    def test_json_lines_escape_what_the_client_sent(self):
        start = len(self.output().splitlines())
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        connection.sendall(b'GET /hello?name="x" HTTP/1.1\r\n\r\n')
        reply = connection.recv(4096)
        connection.close()
        deadline = time.monotonic() + TIMEOUT
        while len(self.output().splitlines()) <= start:
            self.assertLess(time.monotonic(), deadline, self.output())
            time.sleep(0.05)
        record = json.loads(self.output().splitlines()[start])
        self.assertEqual((record["method"], record["target"], record["status"], record["bytes"],
                          record["complete"]), ("GET", '/hello?name="x"', 200, len(reply), True))


class UpgradeTest(ExampleTestCase):
    example = "upgrade"

    def exchange(self, head, first_bytes=b""):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        # The head and the protocol's first line in one packet: the line must not be lost.
        connection.sendall(head + first_bytes)
        return connection

    def test_the_connection_speaks_the_line_protocol_after_101(self):
        connection = self.exchange(
            b"GET /shout HTTP/1.1\r\nHost: x\r\nUpgrade: shout\r\nConnection: Upgrade\r\n\r\n",
            b"hello\nsecond li")
        received = b""
        while b"HELLO\n" not in received:
            received += connection.recv(4096)
        self.assertEqual(received, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: shout\r\n"
                                   b"Connection: Upgrade\r\n\r\nHELLO\n")
        connection.sendall(b"ne\nbye\n")
        received = b""
        while chunk := connection.recv(4096):
            received += chunk
        self.assertEqual(received, b"SECOND LINE\nBYE\n")
        connection.close()

    def test_another_protocol_is_refused(self):
        connection = self.exchange(b"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n")
        received = b""
        while chunk := connection.recv(4096):
            received += chunk
        self.assertEqual(received, b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
                                   b"Content-Length: 0\r\n\r\n")
        connection.close()


class CertificateTestCase(ExampleTestCase):
    """An example given a self-signed certificate for localhost (the chain in `chain`)."""

    extra_arguments = ()

    @classmethod
    def setUpClass(cls):
        cls.certificates = tempfile.TemporaryDirectory()
        cls.chain = os.path.join(cls.certificates.name, "chain.pem")
        key = os.path.join(cls.certificates.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", cls.chain],
                       capture_output=True, timeout=TIMEOUT, check=True)
        cls.arguments = (cls.chain, key, *cls.extra_arguments)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.certificates.cleanup()


class HttpsTest(CertificateTestCase):
    example = "https"

    def test_curl_trusts_the_certificate_it_was_given(self):
        url = f"https://localhost:{self.port}/hello"
        self.assertEqual(
            self.curl("--http1.1", "--include", "--cacert", self.chain, url),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 26\r\n\r\n"
            "Hello over TLS, 127.0.0.1\n")
        # A client that offers HTTP/2 gets it, with the same reply.
        self.assertEqual(
            self.curl("--http2", "--include", "--cacert", self.chain, url),
            "HTTP/2 200 \r\ncontent-type: text/plain\r\ncontent-length: 26\r\n\r\n"
            "Hello over TLS, 127.0.0.1\n")

    def test_a_client_without_the_certificate_refuses_and_plain_http_is_not_served(self):
        result = subprocess.run(["curl", "--silent", f"https://localhost:{self.port}/hello"],
                                capture_output=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 60)  # the peer's certificate is not trusted
        result = subprocess.run(["curl", "--silent", self.url("/hello")],
                                capture_output=True, timeout=TIMEOUT)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"")

    def test_an_unreadable_certificate_is_one_line_and_status_1(self):
        result = subprocess.run([os.path.join(os.environ["VANTOR_EXAMPLES_DIR"], self.example),
                                 "0", "/nonexistent/chain.pem", "/nonexistent/key.pem"],
                                capture_output=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertTrue(result.stderr.startswith(b"cannot load /nonexistent/chain.pem"))



class Http2Test(CertificateTestCase):
    example = "http2"

    # TLS on a port of the system's choice, which the program names before the cleartext
    # server listens.
    extra_arguments = ("0",)

    def test_h2_in_cleartext_and_over_tls_and_http1_beside_them(self):
        self.assertEqual(self.curl("--http2-prior-knowledge", self.url("/hello")),
                         "Hello over HTTP/2\n")
        self.assertEqual(self.curl(self.url("/hello")), "Hello over HTTP/1.1\n")
        tls_port = int(re.search(rb"HTTPS on port (\d+)", self.output()).group(1))
        secure = f"https://localhost:{tls_port}/hello"
        self.assertEqual(self.curl("--http2", "--cacert", self.chain, secure),
                         "Hello over HTTP/2\n")
        self.assertEqual(self.curl("--http1.1", "--cacert", self.chain, secure),
                         "Hello over HTTP/1.1\n")


class UploadToDiskTest(ExampleTestCase):
    example = "upload_to_disk"

    @classmethod
    def setUpClass(cls):
        cls.storage = tempfile.TemporaryDirectory()
        cls.arguments = (cls.storage.name,)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.storage.cleanup()

    def test_uploads_are_stored_whole(self):
        upload = os.path.join(self.storage.name, "source")
        content = os.urandom(3 * 1024 * 1024 + 5)
        with open(upload, "wb") as source:
            source.write(content)
        cases = [
            ("put.bin", ["-T", upload]),
            ("chunked.bin", ["--data-binary", "@" + upload, "-H", "Transfer-Encoding: chunked"]),
        ]
        for name, options in cases:
            with self.subTest(name):
                self.assertEqual(self.curl(*options, self.url("/upload/" + name)),
                                 f"stored {len(content)} bytes\n")
                with open(os.path.join(self.storage.name, name), "rb") as stored:
                    self.assertEqual(stored.read(), content)
                self.assertFalse(os.path.exists(os.path.join(self.storage.name, name + ".part")))

    def test_a_name_that_leaves_the_directory_is_not_served(self):
        for path in ("/upload/.hidden", "/upload/a/b", "/upload/..%2Fescape"):
            with self.subTest(path):
                result = subprocess.run(["curl", "--silent", "-T", "-", self.url(path)],
                                        input=b"x", capture_output=True, timeout=TIMEOUT)
                self.assertNotEqual(result.returncode, 0)
        self.assertEqual(sorted(os.listdir(self.storage.name)),
                         sorted(set(os.listdir(self.storage.name)) - {".hidden", "escape"}))


class GracefulStopTest(ExampleTestCase):
    example = "graceful_stop"

    def test_sigterm_mid_reply_lets_the_reply_finish_and_exits_0(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
        connection.request("GET", "/slow")
        response = connection.getresponse()
        self.assertEqual(response.readline(), b"piece 0\n")  # the reply is under way
        os.kill(self.process.pid, signal.SIGTERM)
        # Accepting ends at once: a new client is refused while the reply goes on.
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            except (ConnectionRefusedError, ConnectionResetError):
                # Reset: it reached the backlog just as the listener closed.
                break
            self.assertLess(time.monotonic(), deadline, "still accepting after SIGTERM")
            time.sleep(0.02)
        self.assertIsNone(self.process.poll(), "exited before the reply was sent")
        self.assertEqual(response.read(), b"".join(b"piece %d\n" % n for n in range(1, 10)))
        connection.close()
        self.assertEqual(self.process.wait(timeout=TIMEOUT), 0)


class WebSocketChatTest(ExampleTestCase):
    example = "websocket_chat"
    # The clients need the `websockets` package, which Debian installs for its own Python.
    python = "/usr/bin/python3"
    clients = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chat_clients.py")

    def run_clients(self, *arguments):
        result = subprocess.run([self.python, self.clients, *arguments],
                                capture_output=True, timeout=4 * TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout.decode()

    def test_the_page_is_served(self):
        status, headers, body = self.reply("GET", "/?name=ann")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertIn(b"new WebSocket", body)

    def test_many_clients_each_receive_every_message_in_order(self):
        self.assertEqual(self.run_clients("crowd", str(self.port), "50", "20"),
                         "50 of 50 received every message in order\n")

    def test_two_browser_tabs_see_each_others_messages(self):
        if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
            self.skipTest("no chromium")
        self.assertEqual(self.run_clients("browser", str(self.port)),
                         "ann sees ann joined | bob joined | ann: hi bob | bob: hi ann\n"
                         "bob sees bob joined | ann: hi bob | bob: hi ann\n")

    def test_when_stopped_every_member_is_closed_with_1001_and_exit_is_0(self):
        result = subprocess.run(
            [self.python, "-c", GOING_AWAY_CLIENT, str(self.port), str(self.process.pid)],
            capture_output=True, timeout=2 * TIMEOUT)
        self.assertEqual(result.stdout.decode(), "closed 1001\n", result.stderr)
        self.assertEqual(self.process.wait(timeout=TIMEOUT), 0)


class UploadFormTest(ExampleTestCase):
    example = "upload_form"
    python = WebSocketChatTest.python
    browser = os.path.join(os.path.dirname(os.path.abspath(__file__)), "upload_browser.py")

    @staticmethod
    def summary(name, data, filename=None, content_type="text/plain"):
        """The line the example answers with for a part."""
        shown = "none" if filename is None else f'"{filename}"'
        return (f'name="{name}" filename={shown} type={content_type} size={len(data)} '
                f"sha256={hashlib.sha256(data).hexdigest()}\n")

    def file(self, name, data):
        path = os.path.join(self.directory.name, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def test_curl_posts_fields_and_files(self):
        # Bytes that look like a boundary line, and enough of them that curl asks to continue.
        binary = bytes(range(256)) + b"\r\n--------------------------\r\n--\r" + os.urandom(3 << 20)
        arguments = ["-F", "title=caf\u00e9 menu", "-F", "binary=@" + self.file("data.bin", binary),
                     "-F", "empty=@" + self.file("empty.txt", b""),
                     "-F", "typed=@" + self.file("p.png", b"\x89PNG") + ";type=image/png"]
        self.assertEqual(
            self.curl(*arguments, self.url("/upload")),
            self.summary("title", "caf\u00e9 menu".encode()) +
            self.summary("binary", binary, "data.bin", "application/octet-stream") +
            self.summary("empty", b"", "empty.txt", "text/plain") +
            self.summary("typed", b"\x89PNG", "p.png", "image/png"))

    def test_refusals(self):
        form = "multipart/form-data; boundary=b"
        head = b"--b\r\nContent-Disposition: form-data; name=a\r\n\r\n"
        cases = [
            ("application/x-www-form-urlencoded", b"a=1", 415, b"expected multipart/form-data\n"),
            ("multipart/form-data", head, 400, b"no usable boundary\n"),
            (form, head + b"1\r\n--b", 400, b"the body ends before its closing boundary\n"),
            (form, b"--b\r\nContent-Disposition: form-data\r\n\r\n\r\n--b--", 400,
             b"a part without a name\n"),
            (form, head + b"1\r\n--bad\r\n", 400, b"malformed multipart body\n"),
        ]
        for content_type, body, status, answer in cases:
            with self.subTest(body=body):
                self.assertEqual(
                    self.reply("POST", "/upload", body, {"Content-Type": content_type})[::2],
                    (status, answer))

    def test_chromium_posts_the_form_with_a_chosen_file(self):
        if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
            self.skipTest("no chromium")
        # A name that the browser must escape, and data that holds a boundary of its kind.
        data = b"a\r\n--x\r\n------WebKitFormBoundary\x00\xff" * 1000
        path = self.file('r\u00e9sum\u00e9 "1".bin', data)
        result = subprocess.run([self.python, self.browser, str(self.port), path, "h\u00e9llo"],
                                capture_output=True, timeout=4 * TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        # Chromium sends a textarea's line breaks as CRLF, and a quote in a filename as %22.
        self.assertEqual(result.stdout.decode(),
                         self.summary("title", "h\u00e9llo".encode()) +
                         self.summary("note", b"line one\r\nline two") +
                         self.summary("file", data, "r\u00e9sum\u00e9 %221%22.bin",
                                      "application/octet-stream"))


class StaticSiteTest(ExampleTestCase):
    example = "static_site"
    media_seek = os.path.join(os.path.dirname(os.path.abspath(__file__)), "media_seek.py")

    @classmethod
    def setUpClass(cls):
        cls.site = tempfile.TemporaryDirectory()
        root = cls.site.name
        cls.arguments = (root,)
        cls.data = b"".join(b"%07d\n" % line for line in range(131072))  # 1 MiB of text
        with open(os.path.join(root, "data.bin"), "wb") as file:
            file.write(cls.data)
        cls.script = b"console.log('a static site');\n" * 50
        with open(os.path.join(root, "app.js"), "wb") as file:
            file.write(cls.script)
        with gzip.open(os.path.join(root, "app.js.gz"), "wb") as file:
            file.write(cls.script)
        os.mkdir(os.path.join(root, "media"))
        with open(os.path.join(root, "media", "index.html"), "w") as file:
            file.write(SEEK_PAGE)
        write_tone(os.path.join(root, "media", "tone.wav"), seconds=120)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.site.cleanup()

    def fetch(self, *arguments):
        """Status code and body of one curl request."""
        out = self.curl("--write-out", "\n%{http_code}", *arguments)
        body, _, status = out.rpartition("\n")
        return int(status), body

    def test_ranges_with_curl(self):
        self.assertEqual(self.fetch("--range", "0-99", self.url("/data.bin")),
                         (206, self.data[:100].decode()))
        head = self.curl("--include", "--range", "-10", self.url("/data.bin"))
        self.assertIn("\r\nContent-Range: bytes 1048566-1048575/1048576\r\n", head)
        self.assertIn("\r\nContent-Length: 10\r\n", head)
        self.assertTrue(head.endswith("\r\n\r\n" + self.data[-10:].decode()))
        self.assertEqual(self.fetch("--range", "2000000-", self.url("/data.bin")),
                         (416, "Range Not Satisfiable\n"))
        self.assertIn("\r\nContent-Range: bytes */1048576\r\n",
                      self.curl("--include", "--range", "2000000-", self.url("/data.bin")))
        # Several ranges: the whole file, as 200.
        self.assertEqual(self.fetch("--range", "0-1,5-6", self.url("/data.bin")),
                         (200, self.data.decode()))

    def test_validators_with_curl(self):
        tags = os.path.join(self.site.name, "etag")
        status, _ = self.fetch("--etag-save", tags, "--output", "/dev/null",
                               self.url("/data.bin"))
        self.assertEqual(status, 200)
        self.assertEqual(self.fetch("--etag-compare", tags, self.url("/data.bin")), (304, ""))
        # -z: If-Modified-Since from a file's time; a later one is not modified, an earlier is.
        later = os.path.join(self.site.name, "later")
        open(later, "w").close()
        self.assertEqual(self.fetch("-z", later, self.url("/data.bin")), (304, ""))
        self.assertEqual(
            self.fetch("-z", "Thu, 01 Jan 1970 00:00:01 GMT", "--output", "/dev/null",
                       self.url("/data.bin"))[0], 200)
        # If-Range: a stale tag gets the whole file, the current one the range.
        with open(tags) as saved:
            tag = saved.read().strip()
        self.assertEqual(self.fetch("--range", "0-3", "-H", 'If-Range: "stale"', "--output",
                                    "/dev/null", self.url("/data.bin"))[0], 200)
        self.assertEqual(self.fetch("--range", "0-3", "-H", f"If-Range: {tag}",
                                    self.url("/data.bin")),
                         (206, self.data[:4].decode()))

    def test_precompressed_sibling_and_http2(self):
        head = self.curl("--include", "--compressed", self.url("/app.js"))
        self.assertIn("\r\nContent-Encoding: gzip\r\n", head)
        self.assertIn("\r\nVary: Accept-Encoding\r\n", head)
        self.assertTrue(head.endswith(self.script.decode()))
        plain = self.curl("--include", self.url("/app.js"))
        self.assertNotIn("Content-Encoding", plain)
        self.assertIn(f"\r\nContent-Length: {len(self.script)}\r\n", plain)
        # The same handler over HTTP/2 (cleartext, prior knowledge).
        self.assertEqual(self.fetch("--http2-prior-knowledge", "--range", "10-19",
                                    self.url("/data.bin")),
                         (206, self.data[10:20].decode()))
        self.assertEqual(self.fetch("--http2-prior-knowledge", "--head", self.url("/media"))[0],
                         301)

    def test_a_browser_seeks_in_a_video_by_ranges(self):
        if not (os.environ.get("CHROMIUM") or shutil.which("chromium")):
            self.skipTest("no chromium")
        result = subprocess.run(["/usr/bin/python3", self.media_seek, str(self.port), "/media/"],
                                capture_output=True, timeout=4 * TIMEOUT)
        self.assertEqual(result.stdout.decode(), "seeked to 100\n",
                         result.stderr.decode(errors="replace"))
        # The seek reached far into the file with a range of its own.
        offsets = [int(found) for found in
                   re.findall(rb"GET /media/tone.wav Range: bytes=(\d+)-", self.output())]
        self.assertIn(0, offsets)
        self.assertTrue(any(offset > 15_000_000 for offset in offsets), offsets)


# A page whose <video> seeks to 100 s once it knows the media's length, and says so.
SEEK_PAGE = """<!doctype html>
<title>seek</title>
<video id="player" src="tone.wav" preload="metadata" muted></video>
<p id="state">loading</p>
<script>
const player = document.getElementById("player");
const state = document.getElementById("state");
player.addEventListener("loadedmetadata", () => { player.currentTime = 100; });
player.addEventListener("seeked", () => {
    state.textContent = "seeked to " + Math.round(player.currentTime);
});
player.addEventListener("error", () => { state.textContent = "error " + player.error.code; });
</script>
"""


def write_tone(path, seconds):
    """A 440 Hz tone as 16-bit stereo PCM at 44.1 kHz in a WAV file: about 10 MB a minute, too
    much for a browser to read whole before a seek, so that the seek asks for a range."""
    rate = 44100
    samples = (int(8000 * math.sin(2 * math.pi * 440 * i / rate)) for i in range(rate))
    second = b"".join(struct.pack("<hh", value, value) for value in samples)
    with wave.open(path, "wb") as tone:
        tone.setnchannels(2)
        tone.setsampwidth(2)
        tone.setframerate(rate)
        tone.writeframes(second * seconds)


# Joins the room, has the server sent SIGTERM, and prints the code the server closes with.
GOING_AWAY_CLIENT = """
import asyncio, os, signal, sys
import websockets
async def main(port, pid):
    async with websockets.connect(f"ws://127.0.0.1:{port}/chat") as member:
        await member.send("here")
        await member.recv()
        os.kill(pid, signal.SIGTERM)
        try:
            while True:
                await member.recv()
        except websockets.ConnectionClosed as closed:
            print("closed", closed.rcvd.code if closed.rcvd else 1006)
asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
"""

def every_case(base):
    """The test cases derived from `base`, at any depth."""
    for case in base.__subclasses__():
        yield case
        yield from every_case(case)


if __name__ == "__main__":
    name = sys.argv.pop(1)
    suite = unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromTestCase(case)
        for case in every_case(ExampleTestCase) if case.example == name)
    if suite.countTestCases() == 0:
        sys.exit(f"no tests for the example {name!r}")
    sys.exit(not unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful())
