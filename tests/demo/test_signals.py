"""SIGINT and SIGTERM stop the program gracefully: the reply under way is sent whole, and so is
the one to a request pipelined behind it; idle connections close, no new one is taken, and the
program exits with status 0."""

import signal
import socket
import tempfile
import time
import unittest

from demo_harness import PORT, TIMEOUT, Connection, Demo, get, ok

WORK_DONE = b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nWork done"


class SignalTest(unittest.TestCase):
    def test_a_signal_lets_the_reply_under_way_finish(self):
        for stop_signal in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop_signal.name), tempfile.TemporaryDirectory() as directory:
                demo = Demo(directory)
                try:
                    with Connection() as idle, Connection() as working:
                        idle.send(get(b"/match/1"))
                        self.assertEqual(idle.read_reply(), ok(b"1"))
                        # Answered five seconds later, within the five seconds of grace; the
                        # request behind it came before the stop, and is answered too.
                        working.send(get(b"/work") + get(b"/match/2"))
                        time.sleep(0.5)
                        demo.process.send_signal(stop_signal)

                        self.assertEqual(idle.read_until_closed(), b"")
                        with self.assertRaises(ConnectionRefusedError):
                            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                        self.assertEqual(working.read_reply(), WORK_DONE)
                        self.assertEqual(working.read_reply(), ok(b"2"))
                        self.assertEqual(working.read_until_closed(), b"")
                    self.assertEqual(demo.process.wait(timeout=TIMEOUT), 0)
                finally:
                    demo.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
