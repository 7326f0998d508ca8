"""A real browser loads the demonstration page and shows the replies of every resource.

Headless Chromium (from CHROMIUM, or "chromium" on PATH) loads http://127.0.0.1:8080/ from the
program serving the repository's own web/ and dumps the page once its script has run.
"""

import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from demo_harness import PORT, Demo, logged, source_dir

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this test


def chromium():
    return os.environ.get("CHROMIUM") or shutil.which("chromium")


class Elements(html.parser.HTMLParser):
    """The text and attributes of every element with an id, from a dumped page."""

    def __init__(self):
        super().__init__()
        self.text = {}
        self.attributes = {}
        self._open = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.attributes[attrs["id"]] = attrs
            self.text[attrs["id"]] = ""
        self._open.append(attrs.get("id"))

    def handle_endtag(self, tag):
        if self._open:
            self._open.pop()

    def handle_data(self, data):
        for element in self._open:
            if element is not None:
                self.text[element] += data


def dump_page(url):
    profile = tempfile.mkdtemp(prefix="vantor-chromium-")
    command = [
        chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-extensions", "--disable-dev-shm-usage",
        "--no-proxy-server",
        # Names resolve nowhere, so nothing but the loopback address can be reached.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        f"--user-data-dir={profile}", "--virtual-time-budget=8000", "--dump-dom", url,
    ]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=180)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    if result.returncode != 0:
        raise AssertionError(f"chromium failed ({result.returncode}): "
                             f"{result.stderr.decode(errors='replace')[-2000:]}")
    page = Elements()
    page.feed(result.stdout.decode())
    return page


class BrowserTest(unittest.TestCase):
    def test_the_page_shows_each_resource_reply(self):
        demo = Demo(source_dir())
        try:
            page = dump_page(f"http://127.0.0.1:{PORT}/")
            stdout = demo.stdout.take()
        finally:
            demo.stop()

        replies = {name: page.text.get(name + "-reply") for name in
                   ("echo", "json", "info", "match", "work", "file")}
        for name, text in replies.items():
            with self.subTest(reply=name):
                self.assertEqual(page.attributes[name + "-reply"].get("data-state"), "done", text)

        echo_input = page.text["echo-input"]
        self.assertEqual(replies["echo"], "200 OK\n\n" + echo_input)

        json_input = page.text["json-input"]
        names = json.loads(json_input)
        self.assertEqual(replies["json"], f"200 OK\n\n{names['firstName']} {names['lastName']}")

        self.assertRegex(replies["info"], r"^200 OK\n\n<h1>Request from 127\.0\.0\.1 \(\d+\)</h1>"
                                          r"GET /info HTTP/1\.1<br>")
        self.assertIn(f"Host: 127.0.0.1:{PORT}<br>", replies["info"])

        self.assertEqual(replies["match"], "200 OK\n\n" + page.attributes["match-input"]["value"])
        self.assertEqual(replies["work"], "200 OK\n\nWork done")

        path = page.attributes["file-input"]["value"]
        self.assertEqual(replies["file"],
                         f"400 Bad Request\n\nCould not open path {path}: file does not exist")

        # What the page posted reached the resources, and their logs.
        self.assertIn(logged(echo_input.encode()), stdout)
        self.assertIn(logged(json_input.encode()) + b"Received: ", stdout)


if __name__ == "__main__":
    if not chromium():
        print("skipped: no chromium on PATH and CHROMIUM is not set")
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
