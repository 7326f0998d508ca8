"""Hostile requests against the demonstration program: documents nested to overflow a parser,
bodies meant to exhaust memory, and files that change while they are sent. The program must
answer or drop each of them and go on serving, hold no more memory than the request needs,
and never send bytes beyond a reply's declared length.

    hostile_demo.py [--no-memory-check]

Needs VANTOR_DEMO and VANTOR_SOURCE_DIR, as the demonstration tests do, and the port8080 lock.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo"))

from demo_harness import (Connection, DemoTestCase, bad_request, exchange, get,  # noqa: E402
                          logged, ok, post)

MIB = 1024 * 1024
BODY_LIMIT = 64 * MIB  # the program's largest request body
CHUNK = 128 * 1024
memory_check = True


def memory_kib(pid, field):
    """A memory figure of `pid` from /proc, in KiB: VmRSS now, or VmHWM, its peak so far."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for process {pid}")


def pattern(size):
    block = bytes(range(251))  # a prime length, so chunks never line up with the pattern
    return (block * (size // len(block) + 1))[:size]


def names_ok():
    return ok(b"A B", head=b"Content-Type: application/json\r\n")


NAMES = b'{"firstName":"A","lastName":"B"}'


class JsonBombTest(DemoTestCase):
    def test_documents_nested_a_hundred_thousand_deep_are_refused(self):
        bombs = {
            "open arrays": b"[" * 100000,
            "open objects": b'{"a":' * 100000,
            "closed arrays": b"[" * 100000 + b"]" * 100000,
        }
        for name, bomb in bombs.items():
            with self.subTest(bomb=name):
                self.assertEqual(
                    exchange(post(b"/json", bomb)),
                    bad_request(b"<unspecified file>(1): nested deeper than 1000 levels"))
                self.assertEqual(self.demo.stdout.take(len(logged(bomb))), logged(bomb))
                # Still serving.
                self.assertEqual(exchange(post(b"/json", NAMES)), names_ok())
                expected = logged(NAMES) + b"Received: "
                self.assertEqual(self.demo.stdout.take(len(expected)), expected)
        self.assertIsNone(self.demo.process.poll())


class BodyLimitTest(DemoTestCase):
    def test_bodies_over_the_limit_are_dropped_unread_and_one_at_it_is_held_once(self):
        pid = self.demo.process.pid
        before = memory_kib(pid, "VmHWM")

        # Refused on the head alone: the connection ends with no reply, the body unsent.
        for length in (BODY_LIMIT + 1, 10 * 1024 * MIB):
            with self.subTest(length=length), Connection() as connection:
                connection.send(b"POST /string HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                                % length + b"x" * 65536)
                self.assertEqual(connection.read_until_closed(), b"")
        over = memory_kib(pid, "VmHWM")

        body = pattern(BODY_LIMIT)
        with Connection() as connection:
            connection.send(post(b"/string", body))
            self.assertTrue(connection.read_reply() == ok(body), "the echo differs from the body")
        self.assertTrue(self.demo.stdout.take(len(logged(body))) == logged(body),
                        "the log differs from the body")
        at = memory_kib(pid, "VmHWM")

        print(f"\n[figures] demo peak resident memory (VmHWM): {before} KiB at start, {over} KiB "
              f"after bodies over the limit, {at} KiB after echoing a body of "
              f"{BODY_LIMIT // MIB} MiB", file=sys.stderr)
        if memory_check:
            self.assertLess(over - before, 4 * 1024)
            # The body once, in the request's buffer, plus what the allocator keeps of the
            # smaller buffers that buffer grew out of; a second copy would make it twice.
            self.assertLess(at - before, BODY_LIMIT * 7 // 4 // 1024)


class ChangingFileTest(DemoTestCase):
    SIZE = 32 * MIB
    SMALL = b"next reply"

    @classmethod
    def populate(cls, directory):
        web = os.path.join(directory, "web")
        os.mkdir(web)
        for name in ("grows.bin", "shrinks.bin"):
            with open(os.path.join(web, name), "wb") as file:
                file.write(pattern(cls.SIZE))
        with open(os.path.join(web, "small.txt"), "wb") as file:
            file.write(cls.SMALL)

    def start_transfer(self, name):
        """A transfer of `name` with the next request queued behind it, read through a small
        window until 1 MiB of it is in. The program reads ahead of the client by its socket's
        send buffer (4 MiB at most) and a chunk or two, so the file's first 6 MiB are out of
        its hands and nothing beyond 8 MiB has been read yet."""
        connection = Connection(receive_buffer=32768)
        connection.send(get(b"/" + name) + get(b"/small.txt"))
        start = connection.read_some(MIB)
        self.assertEqual(len(start), MIB)
        return connection, start

    def test_a_file_grown_while_sent_is_sent_at_its_declared_length(self):
        connection, start = self.start_transfer(b"grows.bin")
        with connection:
            with open(os.path.join(self.directory, "web", "grows.bin"), "ab") as file:
                file.write(b"\xff" * (5 * MIB))
            connection.pending = start + connection.pending
            self.assertTrue(connection.read_reply() == ok(pattern(self.SIZE)),
                            "the transfer differs from the file as it was")
            self.assertEqual(connection.read_reply(), ok(self.SMALL))

    def test_a_file_cut_short_while_sent_ends_the_connection_after_what_is_left(self):
        left = 16 * MIB
        connection, start = self.start_transfer(b"shrinks.bin")
        with connection:
            os.truncate(os.path.join(self.directory, "web", "shrinks.bin"), left)
            received = start + connection.read_until_closed()
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.SIZE
        # A short body, and no next reply inside it.
        self.assertEqual(len(received), len(head) + left)
        self.assertTrue(received == head + pattern(left), "the short body differs from the file")
        self.assertTrue(self.demo.stderr.wait_for(b"Connection interrupted\n"))
        time.sleep(0.5)
        self.assertEqual(self.demo.stderr.take(), b"Connection interrupted\n")
        # The program goes on serving.
        self.assertEqual(exchange(get(b"/small.txt")), ok(self.SMALL))


class SlowReadTest(DemoTestCase):
    """Many clients fetch a large file through tiny windows, then leave mid-transfer. Each
    transfer holds at most one chunk while its client dawdles; once they are gone, nothing of
    theirs may stay behind."""

    CLIENTS = 200
    SIZE = 8 * MIB

    @classmethod
    def populate(cls, directory):
        web = os.path.join(directory, "web")
        os.mkdir(web)
        with open(os.path.join(web, "large.bin"), "wb") as file:
            file.write(pattern(cls.SIZE))
        with open(os.path.join(web, "small.txt"), "wb") as file:
            file.write(b"small")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.demo.process.pid}/fd"))

    def test_readers_through_tiny_windows_leave_nothing_held(self):
        pid = self.demo.process.pid
        before_descriptors = self.descriptors()
        before = memory_kib(pid, "VmRSS")

        clients = [Connection(receive_buffer=4096) for _ in range(self.CLIENTS)]
        for client in clients:
            client.send(get(b"/large.bin"))
        peak = before
        for _ in range(20):
            for client in clients:
                client.read_some(1024)
            peak = max(peak, memory_kib(pid, "VmRSS"))
            time.sleep(0.1)
        for client in clients:
            client.close()

        interrupted = b"Connection interrupted\n" * self.CLIENTS
        self.assertTrue(self.demo.stderr.wait_for(interrupted))
        self.assertEqual(self.demo.stderr.take(), interrupted)
        # At most as many as before: an earlier connection may still have been closing then.
        deadline = time.monotonic() + 30
        while self.descriptors() > before_descriptors and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(self.descriptors(), before_descriptors)
        self.assertEqual(exchange(get(b"/small.txt")), ok(b"small"))
        after = memory_kib(pid, "VmRSS")

        print(f"\n[figures] demo slow-read of {self.SIZE // MIB} MiB by {self.CLIENTS} clients: "
              f"resident memory {before} KiB before, {peak} KiB peak, {after} KiB after",
              file=sys.stderr)
        if memory_check:
            # Freed buffers the allocator keeps are a small part of the peak; buffers still held
            # per transfer would be all of it. Files sent straight from the system's cache hold
            # little per transfer beyond the connection's 16 KiB read buffer, so that much and a
            # few KiB more per client is allowed for what the allocator keeps once they are
            # freed; a transfer buffer of 128 KiB left behind by each would be far more.
            self.assertLess(after - before, max((peak - before) // 2, 24 * self.CLIENTS))


if __name__ == "__main__":
    memory_check = "--no-memory-check" not in sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
