"""Runs the demonstration program on port 8080 and talks to it over loopback.

The program takes no arguments and always listens on 8080, so every test that starts it holds
the port8080 resource lock. The binary comes from VANTOR_DEMO, the repository from
VANTOR_SOURCE_DIR (both set by CTest).
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

PORT = 8080
# Generous: a shared two-core machine may be running sanitizer builds next to us.
TIMEOUT = 30.0

SANITIZER_REPORT = re.compile(rb"Sanitizer|runtime error:")


def demo_binary():
    return os.path.abspath(os.environ["VANTOR_DEMO"])


def source_dir():
    return os.environ["VANTOR_SOURCE_DIR"]


def require_free_port():
    """Fails with a clear message when something else holds port 8080."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Lets a port that only lingers in TIME_WAIT count as free, as it does for the program.
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("0.0.0.0", PORT))
    except OSError as error:
        raise AssertionError(
            f"port {PORT} is in use ({error.strerror}); another program holds it, so the "
            "demonstration program cannot be started"
        ) from None
    finally:
        probe.close()


class PipeReader:
    """Collects everything a child writes to one pipe, on a thread of its own."""

    def __init__(self, pipe):
        self._data = bytearray()
        self._taken = 0
        self._closed = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self._thread.start()

    def _run(self, pipe):
        while chunk := os.read(pipe.fileno(), 65536):
            with self._changed:
                self._data += chunk
                self._changed.notify_all()
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    def take(self, at_least=0, timeout=TIMEOUT, settle=0.1):
        """Every byte not taken yet, once at least `at_least` of them have arrived (or
        `timeout` has passed) and `settle` seconds more have brought nothing new."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self._data) - self._taken < at_least and not self._closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
            while not self._closed:
                size = len(self._data)
                self._changed.wait(settle)
                if len(self._data) == size:
                    break
            taken = bytes(self._data[self._taken:])
            self._taken = len(self._data)
            return taken

    def wait_for(self, text, timeout=TIMEOUT):
        """Whether `text` appears in the pipe's whole output within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while text not in self._data and not self._closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
            return text in self._data

    def everything(self):
        with self._changed:
            return bytes(self._data)

    def join(self, timeout=TIMEOUT):
        self._thread.join(timeout)


class Demo:
    """The demonstration program, started in `working_directory` and listening on 8080."""

    def __init__(self, working_directory):
        require_free_port()
        self.process = subprocess.Popen(
            [demo_binary()],
            cwd=working_directory,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.stdout = PipeReader(self.process.stdout)
        self.stderr = PipeReader(self.process.stderr)
        try:
            self._wait_until_listening()
        except BaseException:
            self.stop()
            raise

    def _wait_until_listening(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(
                    f"the demonstration program exited with status {self.process.returncode} "
                    f"before listening; standard error: {self.stderr.everything()!r}"
                )
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the demonstration program did not listen on port 8080 in 60 s")

    def stop(self):
        """Ends the program and fails if a sanitizer reported anything."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=TIMEOUT)
        self.stdout.join()
        self.stderr.join()
        self.process.stdout.close()
        self.process.stderr.close()
        errors = self.stderr.everything()
        if SANITIZER_REPORT.search(errors):
            raise AssertionError("the demonstration program reported:\n" + errors.decode(errors="replace"))


class Connection:
    """One raw loopback connection to the program, for exact bytes."""

    def __init__(self, receive_buffer=None):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            # Before connecting, so that the advertised window stays small.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.socket.settimeout(TIMEOUT)
        self.socket.connect(("127.0.0.1", PORT))
        self.pending = b""

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def close(self):
        self.socket.close()

    def reset(self):
        """Closes with a reset rather than an orderly close."""
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        self.socket.close()

    def local_port(self):
        return self.socket.getsockname()[1]

    def send(self, data):
        self.socket.sendall(data)

    def _receive(self):
        chunk = self.socket.recv(65536)
        self.pending += chunk
        return chunk

    def read_reply(self):
        """One whole reply, head and body, delimited by its Content-Length."""
        while b"\r\n\r\n" not in self.pending:
            if not self._receive():
                raise AssertionError(f"connection closed inside a reply head: {self.pending!r}")
        head_end = self.pending.index(b"\r\n\r\n") + 4
        length = re.search(rb"\r\ncontent-length: *(\d+)\r\n", self.pending[:head_end], re.I)
        if not length:
            raise AssertionError(f"reply without Content-Length: {self.pending[:head_end]!r}")
        end = head_end + int(length.group(1))
        while len(self.pending) < end:
            if not self._receive():
                raise AssertionError(
                    f"connection closed after {len(self.pending) - head_end} of "
                    f"{end - head_end} body bytes"
                )
        reply, self.pending = self.pending[:end], self.pending[end:]
        return reply

    def read_until_closed(self):
        """Everything that arrives until the program closes the connection."""
        while self._receive():
            pass
        everything, self.pending = self.pending, b""
        return everything

    def read_some(self, count):
        """Reads `count` bytes, or fewer if the connection closes first."""
        while len(self.pending) < count and self._receive():
            pass
        data, self.pending = self.pending[:count], self.pending[count:]
        return data


def exchange(request):
    """Sends `request` on a new connection and returns the one reply."""
    with Connection() as connection:
        connection.send(request)
        return connection.read_reply()


def get(path, version=b"1.1", headers=b"Host: x\r\n"):
    return b"GET " + path + b" HTTP/" + version + b"\r\n" + headers + b"\r\n"


def post(path, body):
    return b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (path, len(body), body)


def ok(body, head=b""):
    """The bytes of a 200 reply with `body`, and `head` lines before Content-Length."""
    return b"HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n%s" % (head, len(body), body)


def bad_request(text):
    return b"HTTP/1.1 400 Bad Request\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text)


def file_refused(path, reason):
    """The static file resource's 400 for `path`: a plain text that no browser may sniff."""
    text = b"Could not open path %s: %s" % (path, reason)
    return (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"X-Content-Type-Options: nosniff\r\nContent-Length: %d\r\n\r\n%s" % (len(text), text))


def logged(body):
    """What the echo and JSON resources write to standard output for `body`."""
    return b"Received: %d\r\n\r\n%s" % (len(body), body)


class DemoTestCase(unittest.TestCase):
    """Starts one program for the class in a fresh working directory that `populate` fills.

    Every test must take the standard output and error it causes; whatever is left when a test
    ends fails it, since the resources write nothing unasked.
    """

    @classmethod
    def populate(cls, directory):
        """Fills the working directory; the default one holds only an empty "web"."""
        os.mkdir(os.path.join(directory, "web"))

    @classmethod
    def setUpClass(cls):
        cls.directory = os.path.realpath(tempfile.mkdtemp(prefix="vantor-demo-"))
        try:
            cls.populate(cls.directory)
            cls.demo = Demo(cls.directory)
        except BaseException:
            shutil.rmtree(cls.directory, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.demo.stop()
        finally:
            shutil.rmtree(cls.directory, ignore_errors=True)

    def tearDown(self):
        self.assertEqual(self.demo.stdout.take(), b"", "unexpected standard output")
        self.assertEqual(self.demo.stderr.take(), b"", "unexpected standard error")
