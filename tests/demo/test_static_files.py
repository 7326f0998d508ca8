"""The static file resource: confinement to "web", directory index, chunked streaming."""

import os
import subprocess
import time
import unittest

from demo_harness import (PORT, Connection, DemoTestCase, exchange, file_refused, get, ok)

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
    "a%20b.html": b"odd name",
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

    def test_files_are_served_exactly(self):
        cases = [
            (b"/", "index.html"),
            (b"/index.html", "index.html"),
            (b"/chunk.bin", "chunk.bin"),
            (b"/big.bin", "big.bin"),
            (b"/sub", "sub/index.html"),
            (b"/sub/", "sub/index.html"),
            (b"/plain/../sub/./index.html", "sub/index.html"),
            (b"//sub//index.html", "sub/index.html"),
            (b"/sub/..", "index.html"),
            (b"/../web/index.html", "index.html"),
            (b"/inside-link.html", "sub/index.html"),
            # The query is no part of the file's name; percent escapes are.
            (b"/a%20b.html?x=1", "a%20b.html"),
            (b"/index.html?v=1", "index.html"),
            (b"/?", "index.html"),
            (b"/sub/?a=b?c=/../x", "sub/index.html"),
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
                                 file_refused(path, b"path must be within root path"))

    def test_what_names_no_regular_file_is_refused_without_naming_server_paths(self):
        paths = [
            b"/plain", b"/plain/", b"/pipe",
            b"/nope.html", b"/nodir/page.html", b"/nope.html?x=1", b"/../missing.txt",
            b"/index.html/x",
            # "." and ".." only follow a directory, as the system has it.
            b"/index.html/", b"/index.html/.", b"/index.html/..", b"/nope.html/..",
            b"/inside-link.html/..",
            # The system would end the name at the NUL and open another file.
            b"/index.html\0.png", b"/sub\0/index.html", b"/\0",
            # Reflected as plain text, never as markup.
            b"/<script>alert(1)</script>",
        ]
        for path in paths:
            with self.subTest(path=path):
                reply = exchange(get(path))
                self.assertEqual(reply, file_refused(path, b"file does not exist"))
                self.assertNotIn(self.directory.encode(), reply)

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
        self.assertEqual(exchange(get(b"/")), file_refused(b"/", b"file does not exist"))
        write(os.path.join(self.directory, "web", "index.html"), b"now here")
        self.assertEqual(exchange(get(b"/")), ok(b"now here"))


class WebAsALinkTest(DemoTestCase):
    """"web" may be a link to the served directory, or be swapped for another directory."""

    @classmethod
    def populate(cls, directory):
        for name in ("first", "second"):
            write(os.path.join(directory, name, "index.html"), name.encode())
        write(os.path.join(directory, "first", "inner", "index.html"), b"inner")
        os.symlink("first", os.path.join(directory, "web"))

    def test_the_root_follows_the_link_and_its_replacements_at_once(self):
        web = os.path.join(self.directory, "web")
        self.assertEqual(exchange(get(b"/")), ok(b"first"))
        # Confined to where the link leads, not to a directory named "web".
        self.assertEqual(exchange(get(b"/../first/inner/")), ok(b"inner"))
        self.assertEqual(exchange(get(b"/../second/index.html")),
                         file_refused(b"/../second/index.html", b"path must be within root path"))

        os.rename(web, web + ".old")
        os.symlink("second", web)
        self.assertEqual(exchange(get(b"/")), ok(b"second"))

        # A real directory takes the link's place.
        os.remove(web)
        os.rename(os.path.join(self.directory, "first"), web)
        self.assertEqual(exchange(get(b"/inner/")), ok(b"inner"))
        self.assertEqual(exchange(get(b"/../second/index.html")),
                         file_refused(b"/../second/index.html", b"path must be within root path"))
        # A link inside the directory that leads out of it is still refused.
        os.symlink("../second", os.path.join(web, "out"))
        self.assertEqual(exchange(get(b"/out/index.html")),
                         file_refused(b"/out/index.html", b"path must be within root path"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
