"""Slowloris against the demonstration program: slowhttptest holds 200 connections, each
sending one more header line every second. The program must cut each one off at its request
timeout (5 seconds from when reading began, not renewed by the lines), keep serving others
meanwhile, and afterwards hold the descriptors and memory it held before.

    slowloris_demo.py DEMO_BINARY [--no-memory-check]

Run from the repository root (the program serves web/ below its working directory). It
listens on port 8080, so hold the port8080 lock while this runs.
"""

import csv
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PORT = 8080
REQUEST_TIMEOUT = 5  # the program keeps the framework's default
CONNECTIONS = 200
TEST_LENGTH = 12
# A loaded two-core machine may start, cut and count connections a few seconds late.
SLACK = 4

SANITIZER_REPORT = re.compile(rb"Sanitizer|runtime error:")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def get(path, timeout=20.0):
    """One GET on a connection of its own; returns the status line and the body."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as connection:
        connection.sendall(f"GET {path} HTTP/1.1\r\nConnection: close\r\n\r\n".encode())
        reply = b""
        while chunk := connection.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], body


class Sampler:
    """Samples the program's descriptors and resident memory in the background."""

    def __init__(self, pid):
        self.pid = pid
        self.most_descriptors = 0
        self.most_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.1):
            self.most_descriptors = max(self.most_descriptors, descriptors(self.pid))
            self.most_kib = max(self.most_kib, resident_kib(self.pid))

    def stop(self):
        self._stop.set()
        self._thread.join()


class SlowlorisAgainstDemo(unittest.TestCase):
    demo = None
    memory_check = True

    def setUp(self):
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("0.0.0.0", PORT))
            except OSError as error:
                self.fail(f"port {PORT} is in use: {error.strerror}")
        self.stderr = tempfile.TemporaryFile()
        self.program = subprocess.Popen(
            [self.demo], stdout=subprocess.DEVNULL, stderr=self.stderr
        )
        self.addCleanup(self.stop_program)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.assertEqual(get("/info")[0], b"HTTP/1.1 200 OK")
                break
            except OSError:
                if time.monotonic() > deadline or self.program.poll() is not None:
                    raise
                time.sleep(0.1)

    def stop_program(self):
        self.program.terminate()
        self.program.wait(timeout=30)
        self.stderr.seek(0)
        errors = self.stderr.read()
        self.assertIsNone(SANITIZER_REPORT.search(errors), errors.decode(errors="replace"))

    def settle(self, expected, timeout=30.0):
        deadline = time.monotonic() + timeout
        count = descriptors(self.program.pid)
        while count != expected and time.monotonic() < deadline:
            time.sleep(0.1)
            count = descriptors(self.program.pid)
        return count

    def test_slow_heads_are_cut_off_at_the_request_timeout(self):
        pid = self.program.pid
        time.sleep(0.5)  # the warm-up connection's descriptor goes
        before_descriptors = descriptors(pid)
        before_kib = resident_kib(pid)
        sampler = Sampler(pid)

        with tempfile.TemporaryDirectory() as reports:
            attack = subprocess.run(
                ["slowhttptest", "-H", "-c", str(CONNECTIONS), "-i", "1", "-r", "100",
                 "-l", str(TEST_LENGTH), "-x", "24", "-p", "3", "-g",
                 "-o", os.path.join(reports, "slowloris"),
                 "-u", f"http://127.0.0.1:{PORT}/info"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TEST_LENGTH + 60,
            )
            output = attack.stdout.decode(errors="replace")
            self.assertEqual(attack.returncode, 0, output)
            with open(os.path.join(reports, "slowloris.csv")) as report:
                seconds = [
                    {key.strip(): int(value) for key, value in row.items()}
                    for row in csv.DictReader(report)
                ]
        sampler.stop()

        # The attack really held its connections, and the server closed every one of them
        # itself, long before the attack's time was up: a timeout renewed by each header line
        # would never pass. (The report's last second may lag the final count.)
        most_connected = max(second["Connected"] for second in seconds)
        self.assertGreaterEqual(most_connected, CONNECTIONS * 3 // 4, output)
        self.assertIn("No open connections left", output)
        self.assertGreaterEqual(seconds[-1]["Closed"], CONNECTIONS * 3 // 4, output)
        first_cut = next(second["Seconds"] for second in seconds if second["Closed"] > 0)
        last_cut = int(re.search(r"Test ended on (\d+)", output).group(1))
        # Connections open during seconds 0 to 2 of the attack; each is cut 5 seconds later.
        self.assertGreaterEqual(first_cut, REQUEST_TIMEOUT - 1, output)
        self.assertLessEqual(last_cut, REQUEST_TIMEOUT + CONNECTIONS // 100 + SLACK, output)
        # The probe connection was answered throughout.
        self.assertTrue(all(second["Service Available"] == 200 for second in seconds), output)

        after_descriptors = self.settle(before_descriptors)
        status, body = get("/info")
        after_kib = resident_kib(pid)
        print(
            f"[figures] slowloris against the demo: {most_connected} connections held, cut off "
            f"between second {first_cut} and {last_cut} of the attack; descriptors "
            f"{before_descriptors} before, {sampler.most_descriptors} peak, "
            f"{after_descriptors} after; resident memory {before_kib} KiB before, "
            f"{sampler.most_kib} KiB peak, {after_kib} KiB after"
        )
        self.assertEqual(after_descriptors, before_descriptors)
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertTrue(body.startswith(b"<h1>Request from 127.0.0.1"), body)
        if self.memory_check:
            # 200 short heads and their connections: a few hundred KiB at most. Anything kept
            # per connection would stay; the slack is for the allocator's own caches.
            self.assertLessEqual(after_kib, before_kib + 4096)


if __name__ == "__main__":
    SlowlorisAgainstDemo.demo = os.path.abspath(sys.argv[1])
    SlowlorisAgainstDemo.memory_check = "--no-memory-check" not in sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
