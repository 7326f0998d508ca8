"""A program that cannot listen says why on standard error and exits with status 1."""

import socket
import subprocess
import tempfile
import unittest

from demo_harness import PORT, demo_binary, require_free_port


class StartFailureTest(unittest.TestCase):
    def test_port_in_use(self):
        require_free_port()
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            # Connections of earlier tests may linger in TIME_WAIT on the port.
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("0.0.0.0", PORT))
            holder.listen()
            with tempfile.TemporaryDirectory() as directory:
                result = subprocess.run([demo_binary()], cwd=directory, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=60)
        finally:
            holder.close()
        self.assertEqual(result.stderr, b"cannot listen on port 8080: bind: Address already in use\n")
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
