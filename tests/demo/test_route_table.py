"""The program's route table: which resource, if any, answers each method and path."""

import os
import unittest

from demo_harness import (Connection, DemoTestCase, exchange, file_refused, get, logged, ok, post)

INDEX = b"<!DOCTYPE html><title>index</title>"
NAMES = b'{"firstName":"Ada","lastName":"Lovelace"}'


def json_ok(body):
    return ok(body, head=b"Content-Type: application/json\r\n")


class RouteTableTest(DemoTestCase):
    @classmethod
    def populate(cls, directory):
        os.mkdir(os.path.join(directory, "web"))
        with open(os.path.join(directory, "web", "index.html"), "wb") as index:
            index.write(INDEX)

    def missing(self, path):
        """The static file resource's answer for a path that names nothing below "web"."""
        return file_refused(path, b"file does not exist")

    def test_post_root_is_the_json_resource(self):
        for path in (b"/json", b"/"):
            with self.subTest(path=path):
                self.assertEqual(exchange(post(path, NAMES)), json_ok(b"Ada Lovelace"))
                expected = logged(NAMES) + b"Received: "
                self.assertEqual(self.demo.stdout.take(len(expected)), expected)

    def test_get_root_falls_back_to_the_index_page(self):
        self.assertEqual(exchange(get(b"/")), ok(INDEX))

    def test_get_on_post_only_routes_falls_back_to_static_files(self):
        for path in (b"/string", b"/json"):
            with self.subTest(path=path):
                self.assertEqual(exchange(get(path)), self.missing(path))

    def test_patterns_are_anchored_at_both_ends(self):
        for path in (b"/info/", b"/xinfo", b"/work2", b"/match/1/2"):
            with self.subTest(path=path):
                self.assertEqual(exchange(get(path)), self.missing(path))

    def test_requests_nothing_claims_are_closed_without_a_reply(self):
        cases = [
            post(b"/info", b""),
            post(b"/work", b"x"),
            post(b"/strings", b"x"),
            b"PUT /string HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
            b"DELETE /json HTTP/1.1\r\n\r\n",
            b"HEAD / HTTP/1.1\r\n\r\n",
            b"get /info HTTP/1.1\r\n\r\n",
        ]
        for request in cases:
            with self.subTest(request=request):
                with Connection() as connection:
                    connection.send(request)
                    self.assertEqual(connection.read_until_closed(), b"")

    def test_a_connection_carries_requests_for_different_resources(self):
        with Connection() as connection:
            connection.send(get(b"/match/42") + post(b"/string", b"abc") + get(b"/"))
            self.assertEqual(connection.read_reply(), ok(b"42"))
            self.assertEqual(connection.read_reply(), ok(b"abc"))
            self.assertEqual(connection.read_reply(), ok(INDEX))
        self.assertEqual(self.demo.stdout.take(len(logged(b"abc"))), logged(b"abc"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
