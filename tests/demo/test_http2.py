"""The demonstration program's whole behaviour over HTTP/2 (prior knowledge, with curl): each
resource answers a stream with the body it gives the same request over HTTP/1.1."""

import os
import subprocess
import unittest

from demo_harness import PORT, TIMEOUT, DemoTestCase

FILES = {
    "index.html": b"<!DOCTYPE html><title>root</title>",
    "big.bin": bytes(range(251)) * 1200,  # several chunks of the file resource
    "sub/index.html": b"<p>sub</p>",
}


def curl(protocol, path, *arguments):
    """Starts curl for `path` over `protocol` ("--http1.1" or "--http2-prior-knowledge")."""
    return subprocess.Popen(
        ["curl", "--silent", "--show-error", "--max-time", str(TIMEOUT), protocol, *arguments,
         f"http://127.0.0.1:{PORT}{path}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def bodies(path, *arguments):
    """The body over HTTP/1.1 and over HTTP/2, fetched side by side."""
    clients = [curl(protocol, path, *arguments)
               for protocol in ("--http1.1", "--http2-prior-knowledge")]
    results = []
    for client in clients:
        out, error = client.communicate(timeout=TIMEOUT + 10)
        if client.returncode != 0:
            raise AssertionError(f"curl {path}: {error.decode()}")
        results.append(out)
    return results


class Http2Test(DemoTestCase):
    @classmethod
    def populate(cls, directory):
        for name, data in FILES.items():
            path = os.path.join(directory, "web", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(data)

    def test_the_same_bodies_as_over_http1(self):
        cases = [
            ("/match/123", ()),
            ("/", ()),
            ("/big.bin", ()),
            ("/sub/", ()),
            ("/string", ("--data-binary", "echoed over both")),
            ("/json", ("--data-binary", '{"firstName":"John","lastName":"Smith"}')),
        ]
        for path, arguments in cases:
            with self.subTest(path=path):
                http1, http2 = bodies(path, *arguments)
                self.assertEqual(http2, http1)
                self.assertNotEqual(http2, b"")
        self.assertEqual(bodies("/sub/")[1], FILES["sub/index.html"])
        self.assertEqual(bodies("/big.bin")[1], FILES["big.bin"])
        # The echo and the JSON resource log each body they take, over either protocol.
        logged = self.demo.stdout.take(at_least=1)
        self.assertEqual(logged.count(b"echoed over both"), 2)
        self.assertEqual(logged.count(b"John"), 2)

    def test_deferred_work_and_the_information_page(self):
        # Finished on a thread of its own after five seconds, over both at once.
        self.assertEqual(bodies("/work"), [b"Work done", b"Work done"])
        http1, http2 = bodies("/info", "--header", "X-Demo: yes")
        self.assertIn(b"GET /info HTTP/1.1<br>", http1)
        self.assertIn(b"GET /info HTTP/2<br>host: 127.0.0.1:8080<br>", http2)
        # Over HTTP/2 field names arrive in lower case, as sent.
        self.assertIn(b"x-demo: yes<br>", http2)


if __name__ == "__main__":
    unittest.main()
