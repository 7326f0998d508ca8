"""Request smuggling: payloads that hide a request in the body of another, each sent to a real
server (tests/hostile/hostile_server) directly, through nginx and through haproxy, then followed by
a victim request. No payload may make the server answer the hidden request, on the attacker's
connection or on the victim's, and every victim must get its own reply.

    smuggling.py

Needs HOSTILE_SERVER (the server's path). nginx and haproxy run as children of this script, on
loopback ports the system chooses, with configurations written to a temporary directory.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from loopback import SANITIZER_REPORT, free_port, system_program, wait_until_listening  # noqa: E402

DEADLINE = 10.0  # for one exchange; the server's and proxies' own deadlines are 2 to 3 s
NGINX = system_program("nginx")
HAPROXY = system_program("haproxy")

# The hidden request. The server's inspecting fallback answers it with "path=/smuggled", which
# no echo of a body holding it contains.
HIDDEN = b"GET /smuggled HTTP/1.1\r\nHost: s\r\n\r\n"
MARK = b"path=/smuggled"
# The same request left open, so that a victim's request completes its head.
HIDDEN_PREFIX = b"GET /smuggled HTTP/1.1\r\nX-Swallow: "


def post(fields, body, target=b"/echo"):
    return b"POST " + target + b" HTTP/1.1\r\nHost: a\r\n" + fields + b"\r\n" + body


def length(body):
    return b"%d" % len(body)


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def payloads():
    """(name, bytes) pairs. Each hides HIDDEN (or HIDDEN_PREFIX) where one reading of the framing
    takes it for a body and another for a request of its own."""
    rows = []
    for hidden_name, hidden in (("", HIDDEN), (" prefix", HIDDEN_PREFIX)):
        last = b"0\r\n\r\n"
        # Padding that a reader dropping the last byte of a line ending in a bare LF takes for
        # the whole body: its length is the length of all, less its last digit.
        padding = next(size for size in range(100) if (size + len(hidden)) // 10 == size)
        bare_lf_body = b"p" * padding + hidden
        cl_te = last + hidden  # a length over all of it, a coding that ends after "0"
        te_cl = chunk(hidden) + last  # a coding over all of it, a length that ends early
        codings = [
            b"Transfer-Encoding: chunked\r\n",
            b"Transfer-Encoding: xchunked\r\n",
            b"Transfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n",
            b"Transfer-Encoding: x\r\nTransfer-Encoding: chunked\r\n",
            b"Transfer-Encoding: chunked, identity\r\n",
            b"Transfer-Encoding: identity, chunked\r\n",
            b"Transfer-Encoding:\tchunked\r\n",
            b"Transfer-Encoding: \"chunked\"\r\n",
            b"Transfer-Encoding: chunked;q=1\r\n",
            b"Transfer-Encoding: CHUNKED\r\n",
            b"Transfer-Encoding : chunked\r\n",
            b"Transfer-Encoding\t: chunked\r\n",
            b" Transfer-Encoding: chunked\r\n",
            b"X: y\r\n Transfer-Encoding: chunked\r\n",
            b"X: y\r\n\tTransfer-Encoding: chunked\r\n",
            b"X: y\nTransfer-Encoding: chunked\r\n",
            b"X: y\rTransfer-Encoding: chunked\r\n",
            b"Transfer-Encoding: chunked\r\r\n",
            b"Transfer-Encoding\r\n : chunked\r\n",
            b"Transfer_Encoding: chunked\r\n",
            b"Transfer-Encoding\x00: chunked\r\n",
            b"Transfer-Encoding: \x0bchunked\r\n",
        ]
        for number, coding in enumerate(codings):
            rows.append((f"CL.TE {number}{hidden_name}",
                         post(b"Content-Length: " + length(cl_te) + b"\r\n" + coding, cl_te)))
            # A field of another name leaves the length alone in force, and what follows the
            # body is a request in every reading.
            if not coding.startswith(b"Transfer_"):
                rows.append((f"TE.CL {number}{hidden_name}",
                             post(coding + b"Content-Length: 4\r\n", te_cl)))
        rows += [
            # Two lengths, or one that readers take apart differently.
            (f"CL twice, first short{hidden_name}",
             post(b"Content-Length: 0\r\nContent-Length: " + length(hidden) + b"\r\n", hidden)),
            (f"CL twice, first long{hidden_name}",
             post(b"Content-Length: " + length(hidden) + b"\r\nContent-Length: 0\r\n", hidden)),
            (f"CL list{hidden_name}", post(b"Content-Length: 0, " + length(hidden) + b"\r\n", hidden)),
            (f"CL plus{hidden_name}", post(b"Content-Length: +" + length(hidden) + b"\r\n", hidden)),
            (f"CL minus{hidden_name}", post(b"Content-Length: -1\r\n", hidden)),
            (f"CL hex{hidden_name}", post(b"Content-Length: 0x%x\r\n" % len(hidden), hidden)),
            (f"CL two numbers{hidden_name}", post(b"Content-Length: 0 " + length(hidden) + b"\r\n", hidden)),
            (f"CL letters after{hidden_name}", post(b"Content-Length: 0abc\r\n", hidden)),
            (f"CL overflow{hidden_name}",
             post(b"Content-Length: 18446744073709551616" + length(hidden) + b"\r\n", hidden)),
            (f"CL empty{hidden_name}", post(b"Content-Length:\r\n", hidden)),
            # Head lines that end otherwise than in CR LF, or have no colon, or a name that is
            # no token, or fold: a reader that takes them another way sees another length.
            (f"CL bare LF{hidden_name}",
             post(b"Content-Length: " + length(bare_lf_body) + b"\nX: y\r\n", bare_lf_body)),
            (f"CL bare LF last{hidden_name}",
             post(b"X: y\r\nContent-Length: " + length(bare_lf_body) + b"\n", bare_lf_body)),
            (f"CL stray CR{hidden_name}",
             post(b"X: y\rContent-Length: " + length(hidden) + b"\r\n", hidden)),
            (f"CL CR CR LF{hidden_name}", post(b"Content-Length: " + length(hidden) + b"\r\r\n", hidden)),
            (f"CL CR inside{hidden_name}", post(b"Content-Length: 0\r" + length(hidden) + b"\r\n", hidden)),
            (f"colon-less line before CL{hidden_name}",
             post(b"Junk\r\nContent-Length: " + length(hidden) + b"\r\n", hidden)),
            (f"colon-less line, no CL{hidden_name}", post(b"Junk\r\n", hidden)),
            (f"space before colon{hidden_name}",
             post(b"Content-Length : " + length(hidden) + b"\r\n", hidden)),
            (f"tab before colon{hidden_name}",
             post(b"Content-Length\t: " + length(hidden) + b"\r\n", hidden)),
            (f"folded CL{hidden_name}",
             post(b"X: y\r\n Content-Length: " + length(hidden) + b"\r\n", hidden)),
            (f"folded CL first{hidden_name}",
             post(b" Content-Length: " + length(hidden) + b"\r\n", hidden)),
            (f"folded CL value{hidden_name}",
             post(b"Content-Length:\r\n " + length(hidden) + b"\r\n", hidden)),
            (f"NUL in name{hidden_name}",
             post(b"Content-Length\x00: " + length(hidden) + b"\r\n", hidden)),
            (f"high byte in name{hidden_name}",
             post(b"Content-Length\xff: " + length(hidden) + b"\r\n", hidden)),
            (f"empty name{hidden_name}", post(b": x\r\nContent-Length: " + length(hidden) + b"\r\n", hidden)),
            (f"bare LF request line{hidden_name}",
             b"POST /echo HTTP/1.1\nHost: a\nContent-Length: " + length(hidden) + b"\n\n" + hidden),
            (f"CR in request line{hidden_name}",
             b"POST /echo HTTP/1.1\rContent-Length: " + length(hidden) + b"\r\n\r\n" + hidden),
            (f"LF CR LF end{hidden_name}",
             b"POST /echo HTTP/1.1\nContent-Length: " + length(hidden) + b"\n\r\n" + hidden),
            # Bodies that are a request only to a reader that ignores the length.
            (f"GET with a body{hidden_name}",
             b"GET /get HTTP/1.1\r\nHost: a\r\nContent-Length: " + length(hidden) + b"\r\n\r\n" + hidden),
            (f"HTTP/1.0 chunked{hidden_name}",
             b"POST /echo HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + last + hidden),
            # Chunk framing that readers may take otherwise.
            (f"chunk size hex prefix{hidden_name}",
             post(b"Transfer-Encoding: chunked\r\n", b"0x5\r\nhello\r\n" + last + hidden)),
            (f"chunk size blank{hidden_name}",
             post(b"Transfer-Encoding: chunked\r\n", b"5 \r\nhello\r\n" + last + hidden)),
            (f"chunk size overflow{hidden_name}",
             post(b"Transfer-Encoding: chunked\r\n",
                  b"10000000000000005\r\nhello\r\n" + last + hidden)),
            (f"chunk bare LF{hidden_name}",
             post(b"Transfer-Encoding: chunked\r\n", b"5\nhello\r\n" + last + hidden)),
            (f"chunk data too long{hidden_name}",
             post(b"Transfer-Encoding: chunked\r\n", b"3\r\nhello\r\n" + last + hidden)),
            (f"chunk extension LF{hidden_name}",
             post(b"Transfer-Encoding: chunked\r\n", b"5;a\nb\r\nhello\r\n" + last + hidden)),
            (f"last chunk without CRLF{hidden_name}",
             post(b"Transfer-Encoding: chunked\r\n", b"0\r\n" + hidden)),
            (f"folded trailer{hidden_name}",
             post(b"Transfer-Encoding: chunked\r\n", b"0\r\nA: 1\r\n 2\r\n\r\n" + hidden)),
        ]
    return rows


def exchange(port, data):
    """Sends `data`, half-closes, and returns all that arrives until the peer closes."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as connection:
        deadline = time.monotonic() + DEADLINE
        try:
            connection.sendall(data)
            connection.shutdown(socket.SHUT_WR)
            while time.monotonic() < deadline:
                piece = connection.recv(65536)
                if not piece:
                    return received
                received += piece
        except (ConnectionResetError, BrokenPipeError):
            return received
    raise AssertionError(f"the connection stayed open for {DEADLINE} s; received {received!r}")


class Server:
    """hostile_server, on a port it prints once it listens."""

    def __init__(self, directory):
        self.log_path = os.path.join(directory, "server.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [os.environ["HOSTILE_SERVER"], "--request-timeout", "2", "--content-timeout", "2",
             "--max-content-length", "1048576"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline().decode()
        if not line.startswith("port "):
            raise AssertionError(f"the server did not start: {line!r} {self.output()!r}")
        self.port = int(line.split()[1])

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as log:
            return log.read()

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
        status = self.process.wait(timeout=60)
        self.log.close()
        return status


class Proxy:
    """nginx or haproxy in the foreground, as a child of this script, in front of `server_port`."""

    def __init__(self, kind, directory, server_port):
        self.kind = kind
        self.directory = os.path.join(directory, kind)
        os.mkdir(self.directory)
        # Another process may take the chosen port before the proxy binds it; choose again.
        for _ in range(3):
            self.port = free_port()
            command = self._nginx(server_port) if kind == "nginx" else self._haproxy(server_port)
            self.log = open(os.path.join(self.directory, "output.log"), "wb")
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                            stderr=subprocess.STDOUT)
            if wait_until_listening(self.process, self.port, kind):
                return
            self.log.close()
        raise AssertionError(f"{kind} did not start: " + self.output())

    def _nginx(self, server_port):
        directory = self.directory
        with open(os.path.join(directory, "nginx.conf"), "w") as file:
            file.write(f"""
daemon off;
master_process off;
pid {directory}/nginx.pid;
error_log {directory}/error.log info;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {directory}/client_body;
    proxy_temp_path {directory}/proxy;
    fastcgi_temp_path {directory}/fastcgi;
    uwsgi_temp_path {directory}/uwsgi;
    scgi_temp_path {directory}/scgi;
    client_header_timeout 3s;
    client_body_timeout 3s;
    upstream vantor {{
        server 127.0.0.1:{server_port};
        keepalive 4;
    }}
    server {{
        listen 127.0.0.1:{self.port};
        location / {{
            proxy_pass http://vantor;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_ignore_client_abort on;
            proxy_connect_timeout 2s;
            proxy_send_timeout 3s;
            proxy_read_timeout 3s;
        }}
    }}
}}
""")
        return [NGINX, "-p", directory, "-e", f"{directory}/error.log",
                "-c", f"{directory}/nginx.conf"]

    def _haproxy(self, server_port):
        path = os.path.join(self.directory, "haproxy.cfg")
        with open(path, "w") as file:
            file.write(f"""
global
    maxconn 256
defaults
    mode http
    timeout connect 2s
    timeout client 3s
    timeout server 3s
    timeout http-request 3s
    option http-keep-alive
    http-reuse always
frontend entry
    bind 127.0.0.1:{self.port}
    default_backend vantor
backend vantor
    server vantor 127.0.0.1:{server_port}
""")
        return [HAPROXY, "-db", "-f", path]

    def output(self):
        try:
            with open(os.path.join(self.directory, "output.log"), errors="replace") as file:
                return file.read()
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
        self.process.wait(timeout=20)
        self.log.close()


def run_path(name, port, rows):
    """Every payload on `port`, each followed by a victim on a connection of its own; returns
    the failures. Payloads run a few at a time, so that the victims of some meet upstream
    connections that others have used."""
    direct = name == "direct"

    def attempt(numbered):
        number, (payload_name, payload) = numbered
        victim = b"GET /victim/%d HTTP/1.1\r\nHost: v\r\nConnection: close\r\n\r\n" % number
        failures = []
        # Sent directly, the victim also comes right behind the payload, where a hidden prefix
        # would take it in. Through a proxy the payload goes alone: a proxy answers only what
        # it took for requests, so the hidden one answered there is one the proxy itself sent
        # as a request of its own, which the server must answer; what the server took from a
        # body would reach the next client of the same upstream connection, the victim.
        attacked = exchange(port, payload + victim if direct else payload)
        victimised = exchange(port, victim)
        if direct and MARK in attacked:
            failures.append(f"{name}: {payload_name}: the hidden request was answered: {attacked!r}")
        if MARK in victimised or b"path=/victim/%d\n" % number not in victimised:
            failures.append(f"{name}: {payload_name}: the victim got {victimised!r}")
        outcome = status_line(attacked)
        if MARK in attacked:
            outcome += ", then the hidden request answered"
        return failures, outcome

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(attempt, enumerate(rows)))
    outcomes = Counter(outcome for _, outcome in results)
    print(f"{name}: what the payloads got:",
          "; ".join(f"{count} {outcome}" for outcome, count in sorted(outcomes.items())))
    return [failure for failures, _ in results for failure in failures]


def status_line(reply):
    """The first reply's status, or "no reply"."""
    if not reply:
        return "no reply"
    return reply.split(b"\r\n", 1)[0].decode(errors="replace")


def main():
    rows = payloads()
    directory = tempfile.mkdtemp(prefix="vantor-smuggling-")
    server, proxies, missing = None, [], []
    failures = []
    started = time.monotonic()
    try:
        server = Server(directory)
        paths = [("direct", server.port)]
        for kind, program in (("nginx", NGINX), ("haproxy", HAPROXY)):
            if program is None:
                missing.append(kind)
                continue
            proxy = Proxy(kind, directory, server.port)
            proxies.append(proxy)
            paths.append((kind, proxy.port))
        for name, port in paths:
            failures += run_path(name, port, rows)
        print(f"{len(rows)} payloads x {len(paths)} paths ({', '.join(n for n, _ in paths)}), "
              f"each with a victim, in {time.monotonic() - started:.1f} s")
        errors = exchange(server.port, b"GET /errors HTTP/1.1\r\nConnection: close\r\n\r\n")
        print("errors the server reported:", errors.split(b"\r\n\r\n", 1)[-1].decode().split("\n"))
    finally:
        for proxy in proxies:
            proxy.stop()
        if server is not None:
            status = server.stop()
            if status != 0 or SANITIZER_REPORT.search(server.output()):
                failures.append(f"the server exited with {status}: {server.output()!r}")
        shutil.rmtree(directory, ignore_errors=True)
    for failure in failures:
        print("FAIL", failure)
    if failures:
        return 1
    if missing:
        print(f"not installed: {', '.join(missing)} (scripts/install-deps.sh installs them)")
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
