"""The deferred work resource: answered five seconds later while others are served."""

import select
import time
import unittest

from demo_harness import Connection, DemoTestCase, exchange, get, ok

WORK_DONE = b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nWork done"
# "About five seconds" on a loaded machine.
EARLIEST, LATEST = 4.5, 9.0


def has_data(connection):
    return bool(select.select([connection.socket], [], [], 0)[0])


class WorkTest(DemoTestCase):
    def test_answered_after_five_seconds_while_info_is_answered_at_once(self):
        with Connection() as work:
            started = time.monotonic()
            work.send(get(b"/work"))
            info = exchange(get(b"/info", headers=b""))
            self.assertTrue(info.startswith(b"HTTP/1.1 200 OK\r\n"), info)
            self.assertFalse(has_data(work), "/work answered before /info")
            self.assertEqual(work.read_reply(), WORK_DONE)
            elapsed = time.monotonic() - started
            self.assertTrue(EARLIEST <= elapsed <= LATEST, f"answered after {elapsed:.1f} s")
            # The connection carries the next request once the reply has gone.
            work.send(get(b"/match/5"))
            self.assertEqual(work.read_reply(), ok(b"5"))

    def test_two_requests_wait_side_by_side_and_an_abandoned_one_is_harmless(self):
        with Connection() as first, Connection() as second, Connection() as abandoned:
            started = time.monotonic()
            for connection in (first, second, abandoned):
                connection.send(get(b"/work"))
            abandoned.close()
            self.assertEqual(first.read_reply(), WORK_DONE)
            self.assertEqual(second.read_reply(), WORK_DONE)
            elapsed = time.monotonic() - started
            self.assertTrue(EARLIEST <= elapsed <= LATEST, f"both answered after {elapsed:.1f} s")
        # Past the abandoned request's reply: the server still serves, and said nothing.
        time.sleep(1)
        self.assertEqual(exchange(get(b"/match/1")), ok(b"1"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
