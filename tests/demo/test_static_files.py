"""The static file resource: confinement to "web", directory index, chunked streaming."""

import os
import subprocess
import time
import unittest

from demo_harness import (PORT, Connection, DemoTestCase, bad_request, exchange, get, ok)

CHUNK = 131072


def pattern(size):
    """`size` bytes that differ from their neighbours, so misplaced bytes show."""
    block = bytes(range(251))  # a prime length, so chunks never line up with the pattern
    return (block * (size // len(block) + 1))[:size]


FILES = {
    "index.html": b"<!DOCTYPE html><title>root</title>",
    "empty.bin": b"",
    "chunk.bin": pattern(CHUNK),
    "big.bin": pattern(300000),
    "sub/index.html": b"<p>sub</p>",
    "plain/a.txt": b"a",
    "a%20b.html?x=1": b"odd name",
}
LARGE = 16 * 1024 * 1024


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)


def populate_web(directory):
    web = os.path.join(directory, "web")
    for name, data in FILES.items():
        write(os.path.join(web, name), data)
    write(os.path.join(web, "large.bin"), pattern(LARGE))
    write(os.path.join(directory, "secret.txt"), b"secret")
    write(os.path.join(directory, "web2", "a.txt"), b"sibling")
    os.symlink("../secret.txt", os.path.join(web, "outside-link.txt"))
    os.symlink("sub/index.html", os.path.join(web, "inside-link.html"))
    os.mkfifo(os.path.join(web, "pipe"))


class StaticFileTest(DemoTestCase):
    @classmethod
    def populate(cls, directory):
        populate_web(directory)

    def cannot_open(self, path, reason):
        return bad_request(b"Could not open path %s: %s" % (path, reason))

    def no_such_file(self, path, missing):
        return self.cannot_open(
            path, b'boost::filesystem::canonical: No such file or directory: "%s%s"'
            % (self.directory.encode(), missing))

    def test_files_are_served_exactly(self):
        cases = [
            (b"/", "index.html"),
            (b"/index.html", "index.html"),
            (b"/chunk.bin", "chunk.bin"),
            (b"/big.bin", "big.bin"),
            (b"/sub", "sub/index.html"),
            (b"/sub/", "sub/index.html"),
            (b"/plain/../sub/./index.html", "sub/index.html"),
            (b"/inside-link.html", "sub/index.html"),
            (b"/a%20b.html?x=1", "a%20b.html?x=1"),
        ]
        for path, name in cases:
            with self.subTest(path=path):
                self.assertEqual(exchange(get(path)), ok(FILES[name]))

    def test_the_empty_file_is_a_bare_head(self):
        self.assertEqual(exchange(get(b"/empty.bin")),
                         b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

    def test_transfers_of_whole_chunks_leave_the_connection_reusable(self):
        with Connection() as connection:
            for name in ("chunk.bin", "big.bin", "empty.bin", "chunk.bin"):
                with self.subTest(name=name):
                    connection.send(get(b"/" + name.encode()))
                    self.assertEqual(connection.read_reply(), ok(FILES[name]))

    def test_curl_downloads_a_file_of_several_chunks(self):
        result = subprocess.run(
            ["curl", "-sS", "--max-time", "60", "--noproxy", "*", "-D", "-",
             f"http://127.0.0.1:{PORT}/big.bin"],
            capture_output=True, timeout=90, check=True)
        self.assertEqual(result.stdout, ok(FILES["big.bin"]))

    def test_paths_that_leave_web_are_refused(self):
        for path in (b"/../secret.txt", b"/..", b"/outside-link.txt", b"/../web2/a.txt",
                     b"/sub/../../web2/"):
            with self.subTest(path=path):
                self.assertEqual(exchange(get(path)),
                                 self.cannot_open(path, b"path must be within root path"))

    def test_what_names_no_regular_file_is_refused(self):
        for path in (b"/plain", b"/plain/", b"/pipe"):
            with self.subTest(path=path):
                self.assertEqual(exchange(get(path)),
                                 self.cannot_open(path, b"file does not exist"))

    def test_missing_paths_get_the_file_system_error(self):
        cases = [
            (b"/nope.html", b"/web/nope.html"),
            (b"/nodir/page.html", b"/web/nodir/page.html"),
            (b"/index.html?x=1", b"/web/index.html?x=1"),
            (b"/../missing.txt", b"/web/../missing.txt"),
        ]
        for path, missing in cases:
            with self.subTest(path=path):
                self.assertEqual(exchange(get(path)), self.no_such_file(path, missing))

    def test_a_client_that_resets_mid_transfer_is_reported_once(self):
        interrupted = b"Connection interrupted\n"
        # A small receive window, so the file cannot all fit into socket buffers.
        connection = Connection(receive_buffer=32768)
        connection.send(get(b"/large.bin"))
        self.assertEqual(connection.read_some(65536)[:17], b"HTTP/1.1 200 OK\r\n")
        connection.reset()

        self.assertTrue(self.demo.stderr.wait_for(interrupted), "no report of the interruption")
        # Another transfer runs to its end, and nothing more is reported.
        self.assertEqual(exchange(get(b"/big.bin")), ok(FILES["big.bin"]))
        time.sleep(1)
        self.assertEqual(self.demo.stderr.take(), interrupted)


class MissingWebDirectoryTest(DemoTestCase):
    @classmethod
    def populate(cls, directory):
        pass

    def test_the_root_is_looked_up_afresh_for_every_request(self):
        self.assertEqual(
            exchange(get(b"/")),
            bad_request(b'Could not open path /: boost::filesystem::canonical: No such file or '
                        b'directory: "%s/web"' % self.directory.encode()))
        write(os.path.join(self.directory, "web", "index.html"), b"now here")
        self.assertEqual(exchange(get(b"/")), ok(b"now here"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
