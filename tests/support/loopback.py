"""What the Python tests share that run servers and proxies as child processes on loopback:
a free port, the wait until a child listens, the programs Debian puts in sbin, and the marks a
sanitizer leaves in a child's output.

Import it after putting this directory on the path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
"""

import re
import shutil
import socket
import time

# What a sanitized build writes when it finds a fault.
SANITIZER_REPORT = re.compile(rb"Sanitizer|runtime error:")


def system_program(name):
    """The path of `name`, also where it is installed outside a user's PATH (nginx, haproxy)."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def free_port():
    """A loopback port the system has just found free; another process may take it before the
    caller binds it, so callers that start a child on it try again when it does not listen."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until_listening(process, port, what, patience=60.0):
    """True once `port` takes connections, False if `process` exits first; fails when neither
    happens within `patience` seconds."""
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"{what} did not listen on port {port} in {patience:g} s")
