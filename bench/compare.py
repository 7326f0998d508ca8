#!/usr/bin/env python3
"""Measures Vantor beside nginx and a Boost.Beast server on loopback, and prints every figure
with its ratio to nginx's from the same run; then HTTP/2 beside nginx and h2o, and WebSocket
echoes beside a plain Beast echo server and Node's ws, each with its ratios to those. bench/run.sh builds the servers and runs this in a
private network namespace; see there for the options. Given an earlier revision's build
(--baseline), it measures that Vantor too, as one more server, and its ratios to it.

The machine may be shared and noisy, so the servers are pinned to the same cores, the load
generators to others, the servers take turns within each round, and what counts is the median
of the per-round ratios.
"""
import argparse
import http.client
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import idle_h2

HERE = Path(__file__).resolve().parent
SERVERS = ("vantor", "nginx", "beast")
BASELINE = "baseline"
TITLES = {"vantor": "Vantor", "nginx": "nginx", "beast": "Beast", "h2o": "h2o",
          "node": "Node ws", BASELINE: "Vantor before"}
# Each Vantor's demonstration program, which serves the file row on its own fixed port.
DEMOS = {"vantor": "demo", BASELINE: "baseline-demo"}
DEMO_PORT = 8080
MIB = 1024 * 1024
DOWNLOAD_SIZE = 64 * MIB
FILE_NAME = "static-1m.bin"
POST_SIZE = 4096
# Idle connections held open for the memory rows.
IDLE = 10000


class Row:
    """One load scenario, run against every server on each of its core counts."""

    def __init__(self, key, short, title, cores, tool, path, connections, unit="req/s"):
        self.key, self.short, self.title, self.cores, self.tool = key, short, title, cores, tool
        self.path, self.connections, self.unit = path, connections, unit


ROWS = [
    Row("keepalive", "keep-alive", "keep-alive GET, 13-byte reply, 64 connections (wrk)", (1, 4), "wrk",
        "/hello", 64),
    Row("pipelined", "pipelined", "pipelined 16 deep, 64 connections (h2load --h1 -m 16)", (1, 4), "h2load",
        "/hello", 64),
    Row("post", "POST 4 KiB", "POST, 4 KiB body and 4 KiB reply, 64 connections (wrk)", (1, 4), "wrk-post",
        "/echo", 64),
    Row("file", "1 MiB file", "demo, 1 MiB static file, 16 connections (wrk; nginx with sendfile)", (1,), "wrk",
        "/" + FILE_NAME, 16),
    # As many connections as the load generator has threads: with fewer, reading the bytes on
    # its side took longer than sending them on the server's, and the row measured wrk.
    Row("download", "64 MiB download", "64 MiB downloads, 8 connections (wrk)", (1,), "wrk",
        f"/bytes/{DOWNLOAD_SIZE}", 8, unit="downloads/s"),
]

ROW = {row.key: row for row in ROWS}

# The HTTP/2 rows' servers, those that serve h2 over TLS and cleartext. Vantor joins them with
# --vantor-h2 once the framework serves h2 (Bench.h2_command gives the command line it is then
# run with); until then its cells stay empty and nothing counts it as missing.
H2_SERVERS = ("nginx", "h2o")
# The columns of the HTTP/2 report, Vantor's first whether it ran or not.
H2_COLUMNS = ("vantor", "nginx", "h2o")
H2_PEERS = ("nginx", "h2o")
H2_CONNECTIONS, H2_STREAMS = 100, 10
# Fewer idle h2 connections than HTTP/1.1 ones: each takes a few milliseconds to open.
H2_IDLE = 1000


class H2Row:
    """An HTTP/2 load scenario: h2load over TLS (ALPN "h2") or cleartext (prior knowledge)."""

    def __init__(self, key, short, what, path, tls, body=False):
        self.key, self.short, self.path, self.tls, self.body = key, short, path, tls, body
        self.cores, self.connections, self.unit = (1, 4), H2_CONNECTIONS, "req/s"
        self.title = (f"h2 {what}, {'TLS' if tls else 'cleartext'}, {H2_CONNECTIONS} connections "
                      f"x {H2_STREAMS} streams (h2load)")


H2_ROWS = [
    row for tls in (True, False) for row in (
        H2Row(f"h2-get-{'tls' if tls else 'h2c'}", "h2 GET", "GET, 13-byte reply", "/hello", tls),
        H2Row(f"h2-post-{'tls' if tls else 'h2c'}", "h2 POST 4 KiB", "POST, 4 KiB body and reply",
              "/echo", tls, body=True),
        H2Row(f"h2-file-{'tls' if tls else 'h2c'}", "h2 1 MiB file", "GET, 1 MiB file",
              "/" + FILE_NAME, tls),
    )
]

H2_ROW = {row.key: row for row in H2_ROWS}

# The WebSocket echo rows' servers: Vantor's bench server at /ws, a plain Beast echo server
# (bench/ws_echo_server.cpp) and Node's ws (bench/ws_echo.js), under one load generator,
# bench/ws_load.cpp.
WS_SERVERS = ("vantor", "beast", "node")
WS_CLIENTS = 64
# Messages each client keeps in flight, as a client streaming updates does: the server then
# finds more than one message per read now and then, and the load generator waits less.
WS_DEPTH = 4
# Fewer idle WebSocket connections than HTTP/1.1 ones: Node's take far more memory.
WS_IDLE = 1000
# (peer, Vantor's target ratio to it) for every echo row.
WS_TARGETS = (("beast", 1.0), ("node", 3.0))


class WsRow:
    """A WebSocket echo scenario: each client keeps WS_DEPTH binary messages in flight."""

    def __init__(self, key, short, size):
        self.key, self.short, self.size = key, short, size
        self.cores, self.connections, self.unit = (1, 4), WS_CLIENTS, "messages/s"
        self.title = (f"WebSocket echo, {short} messages, {WS_CLIENTS} clients, {WS_DEPTH} in "
                      "flight each (ws_load)")


WS_ROWS = [WsRow("ws-64", "64-byte", 64), WsRow("ws-16k", "16 KiB", 16 * 1024)]
WS_ROW = {row.key: row for row in WS_ROWS}
# The static-directory rows: the bench server's serve_directory beside nginx's `alias`, both
# serving the directory the other rows' files are in, under /static/.
STATIC_SERVERS = ("vantor", "nginx")
RANGE_SIZE = MIB
STATIC_ROWS = [
    Row("static-file", "static 1 MiB file", "static directory, 1 MiB file, 16 connections (wrk)",
        (1,), "wrk", "/static/" + FILE_NAME, 16),
    Row("static-range", "static 1 MiB ranges",
        "static directory, random 1 MiB ranges of a 64 MiB file, 16 connections (wrk)", (1,),
        "wrk-range", f"/static/bytes/{DOWNLOAD_SIZE}", 16),
]
STATIC_ROW = {row.key: row for row in STATIC_ROWS}
STATIC_TARGET = 1.0
# The wrk scripts of the rows that need one.
WRK_SCRIPTS = {"wrk-post": "post.lua", "wrk-range": "range.lua"}

# The groups of rows that --only may pick.
GROUPS = ("http1", "h2", "ws", "static")


class Profiled:
    """A request the profiles repeat on one connection; `share` divides the request counts."""

    def __init__(self, key, label, path, body=False, depth=1, share=1,
                 tools=("callgrind", "strace")):
        self.key, self.label, self.path, self.body = key, label, path, body
        self.depth, self.share, self.tools = depth, share, tools


PROFILED = [
    Profiled("keepalive", "keep-alive GET", "/hello"),
    Profiled("post", "POST 4 KiB", "/echo", body=True),
    Profiled("pipelined", "pipelined GET, 16 deep", "/hello", depth=16, tools=("strace",)),
    Profiled("file", "1 MiB file", "/" + FILE_NAME, share=10, tools=("strace",)),
]

# (row, cores, target ratio to nginx) for the throughput rows.
THROUGHPUT_TARGETS = [
    ("keepalive", 1, 1.1), ("pipelined", 1, 3.0), ("post", 1, 1.1), ("file", 1, 0.9),
    ("download", 1, 1.0), ("keepalive", 4, 1.0), ("pipelined", 4, 2.5), ("post", 4, 1.0),
]


def cores_text(cores):
    return f"{cores} core{'s' if int(cores) > 1 else ''}"


def log(message):
    print(message, file=sys.stderr, flush=True)


def alphabet(length):
    """The bytes of a download: the alphabet over and over."""
    turn = bytes(range(ord("a"), ord("a") + 26))
    return (turn * (length // 26 + 1))[:length]


def cpu_model():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def tool_version(command):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "missing"
    text = (done.stdout + done.stderr).strip().splitlines()
    return text[0].strip() if text else "unknown"


def boost_version():
    header = Path("/usr/include/boost/version.hpp")
    match = re.search(r'BOOST_LIB_VERSION "([^"]+)"', header.read_text()) if header.exists() else None
    return match.group(1).replace("_", ".") if match else "unknown"


def node_ws_version():
    try:
        return json.loads(Path("/usr/share/nodejs/ws/package.json").read_text())["version"]
    except (OSError, ValueError, KeyError):
        return "unknown"


def cpu_list(cpus):
    return ",".join(str(cpu) for cpu in cpus)


def family(pid):
    """A process and its children (nginx's workers)."""
    pids = [pid]
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                pids.append(int(entry.name))
    return pids


def rss_kib(pid):
    """Resident memory of a process and its children, in KiB."""
    total = 0
    for each in family(pid):
        try:
            for line in Path(f"/proc/{each}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_seconds(pid):
    """Processor time a process and its children have used so far, user and system."""
    ticks = 0
    for each in family(pid):
        try:
            fields = Path(f"/proc/{each}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds():
    """Processor time of the children waited for so far: the load generators."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def wait_for_port(port, process, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server on port {port} exited with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"no server on port {port} after {limit} s")


def stop(process, limit=60):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def loaded_run(command, pid, cores, load_threads, timeout):
    """Runs the load generator `command` against the server `pid`; its output, and a result
    without a rate yet: no errors, the time taken, and the shares of the cores each side may
    use (a row whose server is well short of all of its cores was held back by something else,
    most often the load generator)."""
    server_before, load_before = cpu_seconds(pid), children_cpu_seconds()
    began = time.monotonic()
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        text = done.stdout + done.stderr
    except subprocess.TimeoutExpired as expired:
        text = f"timed out: {expired.stdout or ''}"
    elapsed = time.monotonic() - began
    return text, {"rate": None, "errors": 0, "elapsed": elapsed,
                  "server_cpu": (cpu_seconds(pid) - server_before) / (elapsed * cores),
                  "load_cpu": (children_cpu_seconds() - load_before) / (elapsed * load_threads)}


def with_rate(result, match, command, text):
    """`result` with the rate `match` found in the load generator's output, which is logged
    when there is none."""
    if match and float(match.group(1)) > 0:
        result["rate"] = float(match.group(1))
    else:
        log(f"  no figure from: {' '.join(command)}\n{text}")
    return result


class Bench:
    """One run: the files and servers it starts, the cores it uses, the commands it ran."""

    def __init__(self, options):
        self.options = options
        self.build = Path(options.build).resolve()
        self.servers = SERVERS
        self.h2_servers = ("vantor",) + H2_SERVERS if options.vantor_h2 else H2_SERVERS
        self.builds = {"vantor": self.build}
        self.static_servers = STATIC_SERVERS
        if options.baseline:
            self.servers += (BASELINE,)
            self.static_servers += (BASELINE,)
            self.builds[BASELINE] = Path(options.baseline).resolve()
        self.scratch = Path(tempfile.mkdtemp(prefix="vantor-bench-"))
        self.web = self.scratch / "web"
        self.processes = []
        self.commands = {}
        # The h2 file rows' last rates, which size their next runs; what TLS each h2 server chose.
        self.h2_rates, self.tls_seen = {}, {}
        cpus = sorted(os.sched_getaffinity(0))
        # Server cores from 1 (0 takes most interrupts), load generators apart from them.
        if len(cpus) >= 14:
            self.server_cpus, self.load_cpus = cpus[1:5], cpus[6:14]
        else:
            count = min(4, max(1, len(cpus) // 2))
            self.server_cpus, self.load_cpus = cpus[:count], cpus[count:] or cpus
        self.load_threads = max(t for t in (1, 2, 4, 8) if t <= len(self.load_cpus))

    # -- set-up ---------------------------------------------------------------------------

    def cores_for(self, count):
        return cpu_list(self.server_cpus[:count])

    def make_files(self):
        (self.web / "bytes").mkdir(parents=True)
        # Incompressible-looking bytes for the static file, the alphabet for downloads.
        (self.web / FILE_NAME).write_bytes(os.urandom(MIB))
        (self.web / "bytes" / str(DOWNLOAD_SIZE)).write_bytes(alphabet(DOWNLOAD_SIZE))
        (self.scratch / "post.lua").write_text(
            'wrk.method = "POST"\n'
            f'wrk.body = string.rep("x", {POST_SIZE})\n'
            'wrk.headers["Content-Type"] = "application/octet-stream"\n')
        (self.scratch / "post.body").write_bytes(b"x" * POST_SIZE)
        # Each request a range of its own, aligned, anywhere in the 64 MiB file.
        (self.scratch / "range.lua").write_text(
            f"local pieces, size = {DOWNLOAD_SIZE // RANGE_SIZE}, {RANGE_SIZE}\n"
            "request = function()\n"
            "    local first = math.random(0, pieces - 1) * size\n"
            "    local range = \"bytes=\" .. first .. \"-\" .. (first + size - 1)\n"
            "    return wrk.format(nil, nil, {[\"Range\"] = range})\n"
            "end\n")
        # One self-signed P-256 certificate for every server's TLS listener.
        self.certificate, self.key = self.scratch / "cert.pem", self.scratch / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-keyout", str(self.key), "-out", str(self.certificate)],
                       check=True, capture_output=True)
        # h2o's small reply is a file: its file handler is its fast path (its scripted handler,
        # which the POST row needs, answers a third as fast).
        (self.scratch / "h2o").mkdir()
        (self.scratch / "h2o" / "hello.txt").write_text("Hello, world!")

    def nginx_config(self, name, port, workers, profiled=False, h2_ports=None):
        """nginx serving the same bytes: /hello and /echo from memory, files with sendfile; with
        `h2_ports` (cleartext, TLS), HTTP/2 alone on both (prior knowledge on the first)."""
        quarter = "x" * (POST_SIZE // 4)  # one token may not exceed nginx's 4 KiB buffer
        path = self.scratch / f"nginx-{name}.conf"
        listen = f"listen 127.0.0.1:{port} backlog=16384;"
        if h2_ports:
            listen = (f"listen 127.0.0.1:{h2_ports[0]} http2 backlog=16384;\n"
                      f"        listen 127.0.0.1:{h2_ports[1]} ssl http2 backlog=16384;\n"
                      f"        ssl_certificate {self.certificate};\n"
                      f"        ssl_certificate_key {self.key};\n"
                      "        ssl_protocols TLSv1.3;")
        path.write_text(f"""
worker_processes {workers};
{"master_process off; daemon off;" if profiled else ""}
user root;
pid {self.scratch}/nginx-{name}.pid;
error_log {self.scratch}/nginx-{name}-error.log error;
worker_rlimit_nofile 40000;
events {{ worker_connections 20000; }}
http {{
    access_log off;
    sendfile on;
    keepalive_requests 1000000000;
    keepalive_timeout 75s;
    client_body_temp_path {self.scratch}/nginx-body-{name};
    default_type application/octet-stream;
    server {{
        {listen}
        location = /hello {{ default_type text/plain; return 200 "Hello, world!"; }}
        location = /echo {{ set $quarter "{quarter}"; return 200 "$quarter$quarter$quarter$quarter"; }}
        location / {{ root {self.web}; }}
        location /static/ {{ alias {self.web}/; }}
    }}
}}
""")
        return ["nginx", "-p", str(self.scratch), "-e", str(self.scratch / f"nginx-{name}.log"),
                "-c", str(path)] + ([] if profiled else ["-g", "daemon off;"])

    def server_command(self, kind, port, threads, name, profiled=False):
        if kind in self.builds:
            return [str(self.builds[kind] / "bench/vantor_bench_server"), str(port), str(threads)]
        if kind == "beast":
            return [str(self.build / "bench/vantor_beast_server"), str(port), str(threads),
                    str(self.web)]
        for vantor, demo in DEMOS.items():
            if kind == demo:
                return [str(self.builds[vantor] / "demo/vantor_demo")]
        return self.nginx_config(name, port, threads, profiled)

    def h2o_config(self, name, h2_ports, threads):
        """h2o serving the same bytes: /hello from a file, /echo's 4 KiB reply from its mruby
        handler (its file handler refuses POST), files from the same directory."""
        path = self.scratch / f"h2o-{name}.conf"
        reply = f'"x" * {POST_SIZE}'
        path.write_text(f"""{"user: root" if os.geteuid() == 0 else ""}
pid-file: {self.scratch}/h2o-{name}.pid
error-log: {self.scratch}/h2o-{name}-error.log
num-threads: {threads}
max-connections: 20000
http2-idle-timeout: 75
listen:
  host: 127.0.0.1
  port: {h2_ports[0]}
listen:
  host: 127.0.0.1
  port: {h2_ports[1]}
  ssl:
    certificate-file: {self.certificate}
    key-file: {self.key}
    minimum-version: TLSv1.3
    ocsp-update-interval: 0
hosts:
  default:
    paths:
      /hello:
        file.file: {self.scratch}/h2o/hello.txt
      /echo:
        mruby.handler: |
          REPLY = {reply}
          Proc.new do |env|
            [200, {{"content-type" => "application/octet-stream"}}, [REPLY]]
          end
      /:
        file.dir: {self.web}
""")
        return ["h2o", "-c", str(path)]

    def h2_command(self, kind, h2_ports, threads, name):
        """A server of HTTP/2 alone: prior-knowledge h2 on the first port, TLS (ALPN "h2") on
        the second, /hello, /echo and the 1 MiB file as over HTTP/1.1."""
        if kind == "vantor":
            # The bench server's h2 mode, once it has one: the same handlers as its HTTP/1.1
            # ones, with the files of the directory given (the HTTP/1.1 file row runs the demo).
            return [str(self.build / "bench/vantor_bench_server"), str(h2_ports[0]), str(threads),
                    "--h2", "--tls-port", str(h2_ports[1]), "--tls-certificate",
                    str(self.certificate), "--tls-key", str(self.key), "--files", str(self.web)]
        if kind == "h2o":
            return self.h2o_config(name, h2_ports, threads)
        return self.nginx_config(name, None, threads, h2_ports=h2_ports)

    def ws_command(self, kind, port, threads):
        """A WebSocket echo server on `port`, at /ws for Vantor, at any path for the others."""
        if kind == "vantor":
            return [str(self.build / "bench/vantor_bench_server"), str(port), str(threads)]
        if kind == "beast":
            return [str(self.build / "bench/vantor_ws_echo_server"), str(port), str(threads)]
        return ["node", str(HERE / "ws_echo.js"), str(port), str(threads)]

    def start(self, kind, port, threads, name, wrapper=(), cpus=None, limit=20, h2_ports=None,
              ws=False, static=False):
        if h2_ports:
            command = self.h2_command(kind, h2_ports, threads, name)
            port = h2_ports[0]
        elif ws:
            command = self.ws_command(kind, port, threads)
        else:
            command = list(wrapper) + self.server_command(kind, port, threads, name,
                                                          profiled=bool(wrapper))
            if static and kind in self.builds:
                command += ["--static", str(self.web)]
        with open(self.scratch / f"{name}.out", "w") as output:
            process = subprocess.Popen(
                ["taskset", "-c", cpus or self.cores_for(threads)] + command, cwd=self.scratch,
                stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                env=dict(os.environ, NODE_PATH="/usr/share/nodejs"))
        self.processes.append(process)
        wait_for_port(port, process, limit)
        if h2_ports:
            wait_for_port(h2_ports[1], process, limit)
        return process

    def start_peers(self, groups):
        """Every server of the `groups` measured, for one core and for four, kept running
        through the rounds."""
        self.ports, self.pids, self.h2_ports, self.h2_pids = {}, {}, {}, {}
        self.ws_ports, self.ws_pids = {}, {}
        for cores in (1, 4) if "ws" in groups else ():
            for index, kind in enumerate(WS_SERVERS):
                port = 18900 + 10 * index + cores
                self.ws_pids[(kind, cores)] = self.start(kind, port, cores, f"{kind}-ws-{cores}",
                                                         ws=True).pid
                self.ws_ports[(kind, cores)] = port
        if "h2" in groups:
            self.start_h2_peers()
        self.static_ports, self.static_pids = {}, {}
        for index, kind in enumerate(self.static_servers if "static" in groups else ()):
            port = 18960 + 10 * index + 1
            self.static_pids[(kind, 1)] = self.start(kind, port, 1, f"{kind}-static",
                                                     static=True).pid
            self.static_ports[(kind, 1)] = port
        if "http1" not in groups:
            return
        for cores in (1, 4):
            for index, kind in enumerate(self.servers):
                port = 18000 + 100 * index + cores
                self.pids[(kind, cores)] = self.start(kind, port, cores, f"{kind}-{cores}").pid
                self.ports[(kind, cores)] = port
        # The demonstration program listens on its own fixed port and runs one thread.
        self.demo = None
        self.serve_demo("vantor")

    def start_h2_peers(self):
        for cores in (1, 4):
            for kind in self.h2_servers:
                cleartext = 18600 + 100 * H2_COLUMNS.index(kind) + cores
                ports = (cleartext, cleartext + 50)
                self.h2_pids[(kind, cores)] = self.start(kind, None, cores, f"{kind}-h2-{cores}",
                                                         h2_ports=ports).pid
                self.h2_ports[(kind, cores)] = ports

    def serve_demo(self, kind):
        """Makes the demo of Vantor `kind` the one on the demo's port: two cannot share it, so
        the two Vantors' demos take turns there."""
        if self.demo and self.demo[0] == kind:
            return
        if self.demo:
            stop(self.demo[1])
        self.demo = (kind, self.start(DEMOS[kind], DEMO_PORT, 1, DEMOS[kind]))

    def port(self, row, kind, cores):
        """The port to load for `row`; for the file row, first puts `kind`'s demo there."""
        if row.key in STATIC_ROW:
            return self.static_ports[(kind, cores)]
        if row.key == "file" and kind in DEMOS:
            self.serve_demo(kind)
            return DEMO_PORT
        return self.ports[(kind, cores)]

    def server_pid(self, row, kind, cores):
        """The process serving `row`, once `port` has put it in place."""
        if row.key in STATIC_ROW:
            return self.static_pids[(kind, cores)]
        if row.key == "file" and kind in DEMOS:
            return self.demo[1].pid
        return self.pids[(kind, cores)]

    def check_bytes(self, groups):
        """Every server sends the same bytes for each row before anything is timed."""
        expected = {
            "/hello": b"Hello, world!",
            "/echo": b"x" * POST_SIZE,
            "/" + FILE_NAME: (self.web / FILE_NAME).read_bytes(),
            f"/bytes/{DOWNLOAD_SIZE}": alphabet(DOWNLOAD_SIZE),
        }
        for row in ROWS if "http1" in groups else ():
            for kind in self.servers:
                for cores in row.cores:
                    connection = http.client.HTTPConnection("127.0.0.1", self.port(row, kind, cores),
                                                            timeout=30)
                    body = b"x" * POST_SIZE if row.key == "post" else None
                    connection.request("POST" if body else "GET", row.path, body=body)
                    reply = connection.getresponse()
                    got = reply.read()
                    connection.close()
                    if reply.status != 200 or got != expected[row.path]:
                        raise RuntimeError(f"{kind} on {cores} core(s) answers {row.path} with "
                                           f"status {reply.status} and {len(got)} other bytes")
        for row in STATIC_ROWS if "static" in groups else ():
            for kind in self.static_servers:
                # The same file as the other rows', below the /static/ prefix.
                self.check_static_bytes(row, kind, expected[row.path[len("/static"):]])
        for row in H2_ROWS if "h2" in groups else ():
            for kind in self.h2_servers:
                for cores in row.cores:
                    self.check_h2_bytes(row, kind, cores, expected[row.path])
        # ws_load compares every echo with what it sent: a short bounded run must have no error.
        for row in WS_ROWS if "ws" in groups else ():
            for kind in WS_SERVERS:
                for cores in row.cores:
                    done = subprocess.run(self.ws_load_command(row, kind, cores, 1, 1, 100),
                                          capture_output=True, text=True, timeout=60)
                    if done.returncode != 0 or " errors 0" not in done.stdout:
                        raise RuntimeError(f"{kind} on {cores} core(s) echoes {row.short} "
                                           f"messages with: {done.stdout}{done.stderr}")

    def check_static_bytes(self, row, kind, expected):
        """The static rows' file, whole, and for the range row one range of it."""
        ranged = row.tool == "wrk-range"
        headers = {"Range": f"bytes={RANGE_SIZE}-{2 * RANGE_SIZE - 1}"} if ranged else {}
        connection = http.client.HTTPConnection("127.0.0.1", self.port(row, kind, 1), timeout=30)
        connection.request("GET", row.path, headers=headers)
        reply = connection.getresponse()
        got = reply.read()
        connection.close()
        wanted = expected[RANGE_SIZE:2 * RANGE_SIZE] if ranged else expected
        if reply.status != (206 if ranged else 200) or got != wanted:
            raise RuntimeError(f"{kind} answers {row.path} {headers} with status "
                               f"{reply.status} and {len(got)} other bytes")

    def check_h2_bytes(self, row, kind, cores, expected):
        """One request of `row`, which must be answered over h2 with `expected`."""
        cleartext, tls = self.h2_ports[(kind, cores)]
        try:
            status, answer = idle_h2.fetch(tls if row.tls else cleartext, row.path,
                                           b"x" * POST_SIZE if row.body else None, tls=row.tls)
        except (OSError, ValueError) as error:
            raise RuntimeError(f"{kind} on {cores} core(s) does not answer {row.key} "
                               f"{row.path} over h2: {error!r}") from None
        if status != 200 or answer != expected:
            raise RuntimeError(f"{kind} on {cores} core(s) answers {row.key} {row.path} with "
                               f"status {status} and {len(answer)} other bytes")

    def h2_url(self, row, kind, cores):
        cleartext, tls = self.h2_ports[(kind, cores)]
        return (f"https://127.0.0.1:{tls}" if row.tls else
                f"http://127.0.0.1:{cleartext}") + row.path

    # -- load -----------------------------------------------------------------------------

    def threads_for(self, row):
        """The load generator's threads for `row`: no more than it has connections."""
        return min(self.load_threads, row.connections)

    def load_command(self, row, port):
        url = f"http://127.0.0.1:{port}{row.path}"
        seconds = self.options.seconds
        threads = self.threads_for(row)
        if row.tool == "h2load":
            command = ["h2load", "--h1", "-t", str(threads), "-c", str(row.connections),
                       "-m", "16", "-D", str(seconds), url]
        else:
            command = ["wrk", "-t", str(threads), "-c", str(row.connections), "-d", f"{seconds}s",
                       "--timeout", "10s", "--latency"]
            if row.tool in WRK_SCRIPTS:
                command += ["-s", str(self.scratch / WRK_SCRIPTS[row.tool])]
            command.append(url)
        return ["taskset", "-c", cpu_list(self.load_cpus)] + command

    def note_command(self, key, command, port):
        """The first command line of each kind, for the report, without this run's details."""
        text = " ".join(command).replace(str(port), "PORT").replace(str(self.scratch) + "/", "")
        if " load" in key:
            text = re.sub(r"-n \d+ ", "-n {N1,N2} ", text)
        self.commands.setdefault(key, text)

    def measure(self, row, kind, cores):
        port = self.port(row, kind, cores)
        command = self.load_command(row, port)
        self.note_command(row.key, command[3:], port)
        text, result = loaded_run(command, self.server_pid(row, kind, cores), cores,
                                  self.threads_for(row), self.options.seconds + 60)
        result["p99_us"] = None
        if row.tool == "h2load":
            match = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", text)
            failed = re.search(r"requests: .* (\d+) failed, (\d+) errored", text)
            if failed:
                result["errors"] = int(failed.group(1)) + int(failed.group(2))
        else:
            match = re.search(r"Requests/sec:\s+([\d.]+)", text)
            p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
            if p99:
                scale = {"us": 1, "ms": 1000, "s": 1000000}[p99.group(2)]
                result["p99_us"] = float(p99.group(1)) * scale
            errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                               r"timeout (\d+)", text)
            if errors:
                result["errors"] += sum(int(count) for count in errors.groups())
            non_ok = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
            if non_ok:
                result["errors"] += int(non_ok.group(1))
        return with_rate(result, match, command, text)

    def measure_h2(self, row, kind, cores):
        """One h2load run of `row` against `kind` on `cores`, of as many requests as the server
        answered in the row's seconds last time. h2load's timed mode (-D) cannot be used: over
        TLS it never ends on nginx while POSTs or 1 MiB replies are under way."""
        seconds = self.options.seconds
        batch = H2_CONNECTIONS * H2_STREAMS  # a multiple of it gives every stream as many
        rate = self.h2_rates.get((row.key, kind, cores))
        count = batch
        while rate is None:
            # A first guess: runs ten times longer each time until one takes a fifth of the
            # row's time, short enough that connecting counts for little.
            probe = self.run_h2load(row, kind, cores, count, seconds)
            if probe["rate"] is None:
                return probe
            if probe["elapsed"] >= seconds / 5 or count >= 10 ** 8:
                rate = probe["rate"]
            count *= 10
        result = self.run_h2load(row, kind, cores,
                                 max(1, round(rate * seconds / batch)) * batch, seconds)
        if result["rate"]:
            self.h2_rates[(row.key, kind, cores)] = result["rate"]
        return result

    def run_h2load(self, row, kind, cores, count, seconds):
        url = self.h2_url(row, kind, cores)
        command = ["h2load", "-t", str(self.load_threads), "-c", str(H2_CONNECTIONS),
                   "-m", str(H2_STREAMS), "-n", str(count)]
        if row.body:
            command += ["-d", str(self.scratch / "post.body")]
        command = ["taskset", "-c", cpu_list(self.load_cpus)] + command + [url]
        port = int(url.split(":")[2].split("/")[0])
        shown = [word if index == 0 or command[index - 1] != "-n" else "N"
                 for index, word in enumerate(command)]
        self.note_command(f"{row.short}, {'TLS' if row.tls else 'cleartext'}", shown[3:], port)
        text, result = loaded_run(command, self.h2_pids[(kind, cores)], cores, self.load_threads,
                                  3 * seconds + 60)
        match = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", text)
        failed = re.search(r"requests: .* (\d+) failed, (\d+) errored, (\d+) timeout", text)
        if failed:
            result["errors"] = sum(int(count) for count in failed.groups())
        codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
        if codes:
            result["errors"] += sum(int(count) for count in codes.groups()[1:])
        protocol = re.search(r"TLS Protocol: (\S+)\s+Cipher: (\S+)", text)
        if protocol:
            self.tls_seen.setdefault(kind, f"{protocol.group(1)} {protocol.group(2)}")
        return with_rate(result, match, command, text)

    def idle_h2_memory(self, kind, tls, count):
        """Resident memory per idle h2 connection of a fresh one-thread server, in KiB."""
        cleartext = 19200 + 10 * H2_COLUMNS.index(kind)
        ports = (cleartext, cleartext + 1)
        server = self.start(kind, None, 1, f"{kind}-h2-idle", h2_ports=ports)
        holder_command = ["taskset", "-c", cpu_list(self.load_cpus), sys.executable,
                          str(HERE / "idle_h2.py")]
        try:
            warm = subprocess.run(holder_command + [str(ports[tls]), "20"] +
                                  (["--tls"] if tls else []), stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
            if not warm.stdout.startswith("ready"):
                log(f"  idle h2 connections to {kind}: {warm.stdout}{warm.stderr}")
                return None
            return self.held_memory(server, holder_command + [str(ports[tls]), str(count)] +
                                    (["--tls"] if tls else []), count,
                                    f"idle h2 connections to {kind}")
        finally:
            stop(server)

    def ws_load_command(self, row, kind, cores, clients, seconds, messages=None):
        port = self.ws_ports[(kind, cores)]
        command = [str(self.build / "bench/vantor_ws_load"), str(port), "/ws", str(clients),
                   str(row.size), str(seconds), str(self.load_threads)]
        command += [str(messages or 0), str(WS_DEPTH)]
        return ["taskset", "-c", cpu_list(self.load_cpus)] + command

    def measure_ws(self, row, kind, cores):
        """One timed echo run of `row` against `kind` on `cores`."""
        command = self.ws_load_command(row, kind, cores, WS_CLIENTS, self.options.seconds)
        self.note_command(f"WebSocket {row.short}", [Path(command[3]).name] + command[4:],
                          self.ws_ports[(kind, cores)])
        text, result = loaded_run(command, self.ws_pids[(kind, cores)], cores, self.load_threads,
                                  self.options.seconds + 60)
        match = re.search(r"rate ([\d.e+]+) errors (\d+)", text)
        if match:
            result["errors"] = int(match.group(2))
        return with_rate(result, match, command, text)

    def idle_ws_memory(self, kind, deflate, count):
        """Resident memory per idle WebSocket connection of a fresh one-thread server, each
        connection with one 64-byte message echoed, permessage-deflate offered or not, in KiB."""
        port = 19300 + WS_SERVERS.index(kind)
        server = self.start(kind, port, 1, f"{kind}-ws-idle", ws=True)
        holder = ["taskset", "-c", cpu_list(self.load_cpus), str(self.build / "bench/vantor_ws_load"),
                  "--idle", str(port), "/ws"]
        options = ["--deflate"] if deflate else []
        self.note_command("idle WebSocket load", [Path(holder[3]).name] + holder[4:] + ["COUNT"] +
                          options, port)
        try:
            warm = subprocess.run(holder + ["20"] + options, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
            if not warm.stdout.startswith("ready"):
                log(f"  idle WebSocket connections to {kind}: {warm.stdout}{warm.stderr}")
                return None
            return self.held_memory(server, holder + [str(count)] + options, count,
                                    f"idle WebSocket connections to {kind}")
        finally:
            stop(server)

    def held_memory(self, server, holder_command, count, what):
        """The server's resident memory per connection while `holder_command` holds `count`
        of them, less before, in KiB; None when the holder does not report them ready."""
        before = rss_kib(server.pid)
        holder = subprocess.Popen(holder_command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        try:
            line = holder.stdout.readline().strip()
            if not line.startswith("ready"):
                log(f"  {what}: {line or 'no answer'}")
                return None
            time.sleep(0.5)
            after = rss_kib(server.pid)
        finally:
            holder.stdin.close()
            holder.wait(30)
        return (after - before) / count

    def idle_memory(self, kind, count):
        """Resident memory per idle connection of a fresh one-thread server, in KiB."""
        port = 19000 + self.servers.index(kind)
        server = self.start(kind, port, 1, f"{kind}-idle")
        try:
            self.warm(port)
            return self.held_memory(
                server, ["taskset", "-c", cpu_list(self.load_cpus), sys.executable,
                         str(HERE / "idle_clients.py"), str(port), str(count)], count,
                f"idle connections to {kind}")
        finally:
            stop(server)

    @staticmethod
    def warm(port, requests=100):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
            for _ in range(requests):
                connection.sendall(b"GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n")
                received = b""
                while not received.endswith(b"Hello, world!"):
                    received += connection.recv(4096)

    # -- profiles -------------------------------------------------------------------------

    def profile_once(self, tool, kind, request, count):
        """The profiler's figures for a one-thread server that answered `count` requests."""
        port = 19100 + self.servers.index(kind)
        if request.key == "file" and kind in DEMOS:
            kind, port = DEMOS[kind], DEMO_PORT
        record = self.scratch / f"{tool}-{kind}-{request.key}-{count}.out"
        if tool == "callgrind":
            wrapper = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={record}",
                       "--compress-strings=no", "--compress-pos=no"]
        else:
            wrapper = ["strace", "-f", "-c", "-o", str(record)]
        server = self.start(kind, port, 1, f"{tool}-{kind}", wrapper=wrapper,
                            cpus=self.cores_for(1), limit=120)
        try:
            command = ["taskset", "-c", cpu_list(self.load_cpus), "h2load", "--h1", "-n",
                       str(count), "-c", "1", "-m", str(request.depth)]
            if request.body:
                command += ["-d", str(self.scratch / "post.body")]
            command.append(f"http://127.0.0.1:{port}{request.path}")
            self.note_command(f"{tool} load, {request.label}", command[3:], port)
            done = subprocess.run(command, capture_output=True, text=True, timeout=600)
            if f"{count} succeeded" not in done.stdout:
                log(f"  {tool} run of {kind} did not complete:\n{done.stdout}{done.stderr}")
                return None
        finally:
            if tool == "strace":
                # strace's child is the server; ending it makes strace write its summary.
                for child in Path(f"/proc/{server.pid}/task/{server.pid}/children").read_text().split():
                    os.kill(int(child), signal.SIGTERM)
                server.wait(120)
            else:
                stop(server, 120)
        self.commands.setdefault(tool, " ".join(wrapper).replace(str(record), "OUT") + " SERVER")
        return parse_callgrind(record) if tool == "callgrind" else parse_strace(record)

    def profile(self, tool, kind, request):
        """Per-request figures: two runs of different lengths, so start-up cancels out."""
        few, many = (count // request.share for count in self.options.profile_requests)
        first = self.profile_once(tool, kind, request, few)
        second = self.profile_once(tool, kind, request, many)
        if first is None or second is None:
            return None
        return {name: (second.get(name, 0) - first.get(name, 0)) / (many - few)
                for name in set(first) | set(second)}

    # -- the run --------------------------------------------------------------------------

    def run(self):
        started = time.monotonic()
        groups = self.options.only or GROUPS
        self.make_files()
        self.start_peers(groups)
        self.check_bytes(groups)
        rows = ROWS if "http1" in groups else []
        h2_rows = H2_ROWS if "h2" in groups else []
        ws_rows = WS_ROWS if "ws" in groups else []
        static_rows = STATIC_ROWS if "static" in groups else []
        results = {"servers": list(self.servers), "rows": {},
                   "idle_kib": {kind: [] for kind in self.servers},
                   "h2_servers": list(self.h2_servers), "h2_rows": {}, "h2_idle_kib": {},
                   "ws_servers": list(WS_SERVERS), "ws_rows": {}, "ws_idle_kib": {},
                   "static_servers": list(self.static_servers), "static_rows": {}}
        for row in static_rows:
            results["static_rows"][f"{row.key}/1"] = {kind: [] for kind in self.static_servers}
        for row in rows:
            for cores in row.cores:
                results["rows"][f"{row.key}/{cores}"] = {kind: [] for kind in self.servers}
        for row in h2_rows:
            for cores in row.cores:
                results["h2_rows"][f"{row.key}/{cores}"] = {kind: [] for kind in self.h2_servers}
                results["h2_idle_kib"] = {protocol: {kind: [] for kind in self.h2_servers}
                                          for protocol in ("tls", "h2c")}
        for row in ws_rows:
            for cores in row.cores:
                results["ws_rows"][f"{row.key}/{cores}"] = {kind: [] for kind in WS_SERVERS}
                results["ws_idle_kib"] = {compression: {kind: [] for kind in WS_SERVERS}
                                          for compression in ("plain", "deflate")}
        for round_index in range(self.options.rounds):
            log(f"round {round_index + 1} of {self.options.rounds}")
            if rows:
                self.round_http1(round_index, results)
            if h2_rows:
                self.round_h2(round_index, results)
            if ws_rows:
                self.round_ws(round_index, results)
            if static_rows:
                self.measure_rows(self.turns(self.static_servers, round_index), STATIC_ROWS,
                                  self.measure, results["static_rows"])
        results["tls_seen"] = self.tls_seen
        for process in self.processes:
            stop(process)
        results["profiles"] = {}
        for request in PROFILED if rows else ():
            for tool in request.tools:
                for kind in self.servers:
                    log(f"  {tool} {request.key} {kind}")
                    results["profiles"][f"{tool}/{request.key}/{kind}"] = self.profile(
                        tool, kind, request)
        results["seconds_taken"] = time.monotonic() - started
        return results

    @staticmethod
    def turns(servers, round_index):
        """The servers in this round's order: each round starts with another, so that none
        always runs first."""
        turn = round_index % len(servers)
        return servers[turn:] + servers[:turn]

    def round_http1(self, round_index, results):
        order = self.turns(self.servers, round_index)
        self.measure_rows(order, ROWS, self.measure, results["rows"])
        for kind in order:
            results["idle_kib"][kind].append(self.idle_memory(kind, self.options.idle))
            log(f"  idle      {kind:8} {results['idle_kib'][kind][-1]} KiB/connection")

    def round_h2(self, round_index, results):
        order = self.turns(self.h2_servers, round_index)
        self.measure_rows(order, H2_ROWS, self.measure_h2, results["h2_rows"])
        self.measure_idle(order, ("tls", "h2c"), results["h2_idle_kib"], "h2",
                          lambda kind, protocol: self.idle_h2_memory(
                              kind, protocol == "tls", self.options.idle_h2))

    def round_ws(self, round_index, results):
        order = self.turns(WS_SERVERS, round_index)
        self.measure_rows(order, WS_ROWS, self.measure_ws, results["ws_rows"])
        self.measure_idle(order, ("plain", "deflate"), results["ws_idle_kib"], "ws",
                          lambda kind, compression: self.idle_ws_memory(
                              kind, compression == "deflate", self.options.idle_ws))

    @staticmethod
    def measure_rows(order, rows, measure, figures):
        """Each of `rows` on each of its core counts, for the servers in `order`."""
        for row in rows:
            for cores in row.cores:
                for kind in order:
                    figure = measure(row, kind, cores)
                    figures[f"{row.key}/{cores}"][kind].append(figure)
                    log(f"  {row.key:13} {cores} core(s) {kind:8} {figure['rate']}")

    @staticmethod
    def measure_idle(order, variants, figures, label, measure):
        """Memory per idle connection of each variant (TLS or not, compressed or not)."""
        for variant in variants:
            for kind in order:
                figure = measure(kind, variant)
                figures[variant][kind].append(figure)
                log(f"  idle {label} {variant:7} {kind:8} {figure} KiB/connection")

    def cleanup(self):
        for process in self.processes:
            try:
                stop(process, 10)
            except OSError:
                pass
        shutil.rmtree(self.scratch, ignore_errors=True)


def parse_callgrind(path):
    """Instructions and allocation calls from a callgrind profile."""
    figures = {"instructions": 0, "mallocs": 0}
    callee = None
    with open(path) as profile:
        for line in profile:
            if line.startswith("cfn="):
                callee = line[4:].strip()
            elif line.startswith("calls=") and callee in ("malloc", "calloc", "realloc"):
                figures["mallocs"] += int(line[6:].split()[0])
            elif line.startswith("summary:") or line.startswith("totals:"):
                figures["instructions"] = int(line.split()[1])
    return figures


def parse_strace(path):
    """System calls by name from strace -c, plus their total."""
    figures = {}
    for line in Path(path).read_text().splitlines():
        parts = line.split()
        if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[3].isdigit():
            figures["syscalls" if parts[-1] == "total" else parts[-1]] = int(parts[3])
    return figures


# -- report -------------------------------------------------------------------------------


def median(values):
    values = [value for value in values if value is not None]
    return statistics.median(values) if values else None


def ratios(first, second, key="rate"):
    """Per-round ratios of two servers' figures."""
    return [a[key] / b[key] for a, b in zip(first, second) if a[key] and b[key]]


def summarise(results):
    # Runs saved before an earlier Vantor could join name no servers: they had these three.
    servers = results.get("servers", list(SERVERS))
    before = BASELINE in servers
    summary = {"servers": servers, "rows": {}, "scaling": {}, "p99_us": {}, "idle_kib": {},
               "profiles": {}}
    for key, figures in results["rows"].items():
        summary["rows"][key] = {
            "rate": {kind: median(f["rate"] for f in figures[kind]) for kind in servers},
            "ratio": {kind: median(ratios(figures[kind], figures["nginx"])) for kind in servers},
            "errors": {kind: sum(f["errors"] for f in figures[kind]) for kind in servers},
            # Runs saved before these were measured have none.
            "server_cpu": {kind: median(f.get("server_cpu") for f in figures[kind])
                           for kind in servers},
            "load_cpu": {kind: median(f.get("load_cpu") for f in figures[kind])
                         for kind in servers},
        }
        if before:
            summary["rows"][key]["before"] = median(ratios(figures["vantor"], figures[BASELINE]))
        if key.startswith("keepalive/"):
            summary["p99_us"][key] = {kind: median(f["p99_us"] for f in figures[kind])
                                      for kind in servers}
            summary["p99_us"][key]["ratio"] = median(
                ratios(figures["vantor"], figures["nginx"], "p99_us"))
            if before:
                summary["p99_us"][key]["before"] = median(
                    ratios(figures["vantor"], figures[BASELINE], "p99_us"))
    for kind in servers:
        summary["scaling"][kind] = median(
            ratios(results["rows"]["keepalive/4"][kind], results["rows"]["keepalive/1"][kind])) \
            if results["rows"] else None
        summary["idle_kib"][kind] = median(results["idle_kib"][kind])
    summary["profiles"] = results["profiles"]
    summary["h2"] = summarise_h2(results)
    summary["ws"] = summarise_ws(results)
    summary["static"] = summarise_static(results)
    return summary


def summarise_static(results):
    """The static-directory rows' medians, and the median of Vantor's per-round ratios to
    nginx; runs saved before these rows were measured have none."""
    servers = results.get("static_servers", [])
    summary = {"servers": servers, "rows": {}}
    for key, figures in results.get("static_rows", {}).items():
        medians = {name: {kind: median(figure[name] for figure in figures[kind])
                          for kind in servers} for name in ("rate", "server_cpu", "load_cpu")}
        summary["rows"][key] = dict(
            medians, ratio=median(ratios(figures["vantor"], figures["nginx"])),
            errors={kind: sum(figure["errors"] for figure in figures[kind]) for kind in servers})
        if BASELINE in servers:
            summary["rows"][key]["before"] = median(ratios(figures["vantor"], figures[BASELINE]))
    return summary


def summarise_h2(results):
    """The HTTP/2 rows' medians. Vantor's ratio is to the better of the peers in each round,
    as its target is; runs saved before these rows were measured have none."""
    servers = results.get("h2_servers", [])
    summary = {"servers": servers, "rows": {}, "idle_kib": {}, "tls": results.get("tls_seen", {})}
    for key, figures in results.get("h2_rows", {}).items():
        peers = [figures[peer] for peer in H2_PEERS if peer in figures]
        best = [max((figure["rate"] for figure in turn if figure["rate"]), default=None)
                for turn in zip(*peers)]
        row = {"rate": {}, "errors": {}, "server_cpu": {}, "load_cpu": {}}
        for kind in servers:
            row["rate"][kind] = median(figure["rate"] for figure in figures[kind])
            row["errors"][kind] = sum(figure["errors"] for figure in figures[kind])
            row["server_cpu"][kind] = median(figure["server_cpu"] for figure in figures[kind])
            row["load_cpu"][kind] = median(figure["load_cpu"] for figure in figures[kind])
        row["best_peer"] = median(
            [ours["rate"] / theirs for ours, theirs in zip(figures["vantor"], best)
             if ours["rate"] and theirs]) if "vantor" in figures else None
        row["h2o_nginx"] = median(ratios(figures["h2o"], figures["nginx"])) \
            if "h2o" in figures and "nginx" in figures else None
        summary["rows"][key] = row
    for protocol, figures in results.get("h2_idle_kib", {}).items():
        summary["idle_kib"][protocol] = {kind: median(values) for kind, values in figures.items()}
    return summary


def summarise_ws(results):
    """The WebSocket echo rows' medians, and Vantor's medians of per-round ratios to each peer;
    runs saved before these rows were measured have none."""
    servers = results.get("ws_servers", [])
    summary = {"servers": servers, "rows": {}, "idle_kib": {}}
    for key, figures in results.get("ws_rows", {}).items():
        row = {name: {kind: median(figure[name] for figure in figures[kind]) for kind in servers}
               for name in ("rate", "server_cpu", "load_cpu")}
        row["errors"] = {kind: sum(figure["errors"] for figure in figures[kind])
                         for kind in servers}
        row["ratio"] = {peer: median(ratios(figures["vantor"], figures[peer]))
                        for peer, _ in WS_TARGETS}
        summary["rows"][key] = row
    for compression, figures in results.get("ws_idle_kib", {}).items():
        summary["idle_kib"][compression] = {kind: median(values)
                                            for kind, values in figures.items()}
    return summary


def number(value, digits=2):
    if value is None:
        return "-"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def percent(share):
    return "-" if share is None else f"{100 * share:.0f} %"


def targets(summary):
    """(row, target, measured, met) for every target of the work, in the order given."""
    lines = []
    if summary["rows"]:
        lines += targets_http1(summary)
    lines += targets_h2(summary)
    lines += targets_ws(summary)
    for key, row_summary in (summary.get("static") or {"rows": {}})["rows"].items():
        relative = row_summary["ratio"]
        lines.append((f"1 core: {STATIC_ROW[key.split('/')[0]].short} / nginx",
                      f">= {STATIC_TARGET}", relative,
                      relative is not None and relative >= STATIC_TARGET))
    return lines


def targets_http1(summary):
    lines = []
    for key, cores, target in THROUGHPUT_TARGETS:
        measured = summary["rows"][f"{key}/{cores}"]["ratio"]["vantor"]
        lines.append((f"{cores_text(cores)}: {ROW[key].short} / nginx", f">= {target}",
                      measured, measured is not None and measured >= target))
    scaling = summary["scaling"]["vantor"]
    lines.append(("4 threads / 1 thread, keep-alive", ">= 3.3", scaling,
                  scaling is not None and scaling >= 3.3))
    profiles = summary["profiles"]

    def profile(tool, name, kind, figure):
        figures = profiles.get(f"{tool}/{name}/{kind}")
        return figures.get(figure) if figures else None

    ours = profile("callgrind", "keepalive", "vantor", "instructions")
    theirs = profile("callgrind", "keepalive", "nginx", "instructions")
    relative = ours / theirs if ours and theirs else None
    lines.append(("instructions per keep-alive request / nginx", "<= 1.0", relative,
                  relative is not None and relative <= 1.0))
    mallocs = profile("callgrind", "keepalive", "vantor", "mallocs")
    lines.append(("mallocs per keep-alive request", "<= 2", mallocs,
                  mallocs is not None and mallocs <= 2))
    idle = summary["idle_kib"]["vantor"]
    lines.append(("KiB resident per idle connection", "<= 4", idle,
                  idle is not None and idle <= 4))
    for cores in (1, 4):
        relative = summary["p99_us"][f"keepalive/{cores}"]["ratio"]
        lines.append((f"{cores_text(cores)}: p99 latency / nginx, keep-alive",
                      "<= 1.0", relative, relative is not None and relative <= 1.0))
    return lines


def targets_h2(summary):
    lines = []
    # Until Vantor serves h2 its HTTP/2 targets are listed unmeasured, neither met nor missed.
    h2 = summary.get("h2") or {"servers": [], "rows": {}, "idle_kib": {}}
    measured = "vantor" in h2["servers"]
    for key, row_summary in h2["rows"].items():
        row_key, cores = key.split("/")
        row = H2_ROW[row_key]
        relative = row_summary["best_peer"]
        lines.append((f"{cores_text(cores)}: {row.short}, {'TLS' if row.tls else 'cleartext'} / "
                      "best of nginx and h2o", ">= 1.1", relative,
                      (relative is not None and relative >= 1.1) if measured else None))
    for protocol, figures in h2["idle_kib"].items():
        ours, theirs = figures.get("vantor"), figures.get("nginx")
        relative = ours / theirs if ours is not None and theirs else None
        lines.append((f"KiB resident per idle h2 connection, {protocol_text(protocol)} / nginx",
                      "<= 1.0", relative,
                      (relative is not None and relative <= 1.0) if measured else None))
    return lines


def targets_ws(summary):
    lines = []
    for key, row_summary in (summary.get("ws") or {"rows": {}})["rows"].items():
        row_key, cores = key.split("/")
        for peer, goal in WS_TARGETS:
            relative = row_summary["ratio"][peer]
            lines.append((f"{cores_text(cores)}: WebSocket echo, {WS_ROW[row_key].short} / "
                          f"{TITLES[peer]}", f">= {goal}", relative,
                          relative is not None and relative >= goal))
    return lines


def compression_text(compression):
    return "with permessage-deflate" if compression == "deflate" else "without compression"


def protocol_text(protocol):
    return "TLS" if protocol == "tls" else "cleartext"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def describe_run(bench, options, results):
    """What the report says of the machine and the run, kept with the figures."""
    return {
        "command": options.command,
        "machine": f"CPU: {cpu_model()}, nproc {os.cpu_count()}, load average at the end "
                   f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}",
        "software": f"kernel {platform.release()}; {tool_version(['nginx', '-v'])}; "
                    f"{tool_version(['wrk', '-v'])}; {tool_version(['h2load', '--version'])}; "
                    f"{tool_version(['valgrind', '--version'])}; "
                    f"{tool_version(['strace', '-V'])}; Boost {boost_version()}; "
                    f"{tool_version(['c++', '--version'])}; Node {tool_version(['node', '--version'])}; "
                    f"node-ws {node_ws_version()}",
        "server_cpus": bench.server_cpus, "load_cpus": bench.load_cpus,
        "rounds": options.rounds, "seconds": options.seconds, "idle": options.idle,
        "idle_h2": options.idle_h2, "idle_ws": options.idle_ws,
        "profile_requests": list(options.profile_requests), "commands": bench.commands,
        "minutes": results["seconds_taken"] / 60,
    } | ({"baseline": options.baseline_revision} if options.baseline else {})


def report(run, summary):
    before = BASELINE in summary["servers"]
    out = []
    out.append("## Machine\n")
    out.append(f"- {run['machine']}")
    out.append(f"- {run['software']}")
    if before:
        out.append(f"- Vantor before: revision {run['baseline']}, built the same way")
    out.append(f"- servers on cores {cpu_list(run['server_cpus'][:1])} (1 core) and "
               f"{cpu_list(run['server_cpus'])} (4 cores), load generators on "
               f"{cpu_list(run['load_cpus'])}; {run['rounds']} interleaved round(s) of "
               f"{run['seconds']} s per measurement; {run['minutes']:.1f} minutes")
    out.append("")
    if summary["rows"]:
        out += report_http1(run, summary)
    if summary.get("h2", {}).get("rows"):
        out += report_h2(summary["h2"], run)
    if summary.get("ws", {}).get("rows"):
        out += report_ws(summary["ws"], run)
    if summary.get("static", {}).get("rows"):
        out += report_static(summary["static"])
    out.append("## Targets\n")
    out.append(table(["row", "target", "measured", "met"],
                     [[label, goal, number(value, 3),
                       "not measured" if met is None else "yes" if met else "no"]
                      for label, goal, value, met in targets(summary)]))
    out.append("")
    out.append("## Command lines\n")
    out.append("PORT is each server's; every load generator runs under "
               f"`taskset -c {cpu_list(run['load_cpus'])}`, every server under `taskset -c` its "
               "cores.\n")
    for key, command in run["commands"].items():
        out.append(f"- {key}: `{command}`")
    if summary["rows"]:
        out += commands_http1(run, before)
    if summary.get("h2", {}).get("rows"):
        out += commands_h2()
    if summary.get("ws", {}).get("rows"):
        out += commands_ws(run)
    if summary.get("static", {}).get("rows"):
        out.append("- static directory: `vantor_bench_server PORT 1 --static DIR` "
                   "(Vantor::serve_directory on /static/) beside nginx's "
                   "`location /static/ { alias DIR/; }` in the configuration above, DIR the "
                   "directory of the 1 MiB file and the 64 MiB download; range.lua gives each "
                   f"request `Range: bytes=A-B` for a random aligned {RANGE_SIZE // MIB} MiB piece")
    return "\n".join(out)


def report_http1(run, summary):
    """The HTTP/1.1 sections: throughput, processor use, per connection and per request."""
    servers = summary["servers"]
    before = BASELINE in servers
    titles = [TITLES[kind] for kind in servers]
    out = []
    out.append("## Throughput: medians, and medians of the per-round ratios to nginx\n")
    rows = []
    for key, row_summary in summary["rows"].items():
        row_key, cores = key.split("/")
        row = ROW[row_key]
        rate = row_summary["rate"]
        ratio = row_summary["ratio"]
        errors = sum(row_summary["errors"].values())
        rows.append([row.title, cores, row.unit] + [number(rate[kind]) for kind in servers] +
                    [number(ratio["vantor"]), number(ratio["beast"])] +
                    ([number(row_summary["before"])] if before else []) + [errors])
    out.append(table(["row", "cores", "unit"] + titles + ["Vantor / nginx", "Beast / nginx"] +
                     (["Vantor / before"] if before else []) + ["errors"], rows))
    out.append("")
    out.append("## Processor use while loaded: medians, as shares of the cores each side may use\n")
    out.append("A server well short of its cores was held back by something else, most often the "
               "load generator (wrk or h2load, its threads' share of their own cores).\n")
    use = []
    for key, row_summary in summary["rows"].items():
        row_key, cores = key.split("/")
        use.append([ROW[row_key].title, cores] +
                   [percent(row_summary.get("server_cpu", {}).get(kind)) for kind in servers] +
                   [percent(row_summary.get("load_cpu", {}).get(kind)) for kind in servers])
    out.append(table(["row", "cores"] + [f"{title} server" for title in titles] +
                     [f"load on {title}" for title in titles], use))
    out.append("")
    out.append("## Per connection and per request\n")
    profiles = summary["profiles"]
    figures = []

    def relative(values, to, ratio):
        # A figure taken in every round has the median of its per-round ratios already.
        if values.get(ratio) is not None:
            return values[ratio]
        if values.get("vantor") and values.get(to):
            return values["vantor"] / values[to]
        return None

    def triple(label, values, digits=2):
        figures.append([label] + [number(values.get(kind), digits) for kind in servers] +
                       [number(relative(values, "nginx", "ratio"))] +
                       ([number(relative(values, BASELINE, "before"))] if before else []))

    triple("1 -> 4 threads, keep-alive (x)", summary["scaling"])
    triple(f"KiB resident per idle connection ({run['idle']} held)", summary["idle_kib"], 1)
    for cores in (1, 4):
        triple(f"p99 latency, keep-alive, {cores} core(s) (us)",
               summary["p99_us"][f"keepalive/{cores}"], 0)
    for request in PROFILED:
        for tool, figure, what in (("callgrind", "instructions", "instructions"),
                                   ("callgrind", "mallocs", "mallocs"),
                                   ("strace", "syscalls", "system calls")):
            if tool in request.tools:
                values = {kind: (profiles.get(f"{tool}/{request.key}/{kind}") or {}).get(figure)
                          for kind in servers}
                triple(f"{what} per {request.label} request", values, 1)
    out.append(table(["figure"] + titles + ["Vantor / nginx"] +
                     (["Vantor / before"] if before else []), figures))
    out.append("")
    out.append("System calls per request by name, those of at least 0.05 (strace -c -f):\n")
    for request in PROFILED:
        for kind in servers:
            calls = profiles.get(f"strace/{request.key}/{kind}") or {}
            named = sorted(((count, name) for name, count in calls.items()
                            if name != "syscalls" and count >= 0.05), reverse=True)
            out.append(f"- {request.label}, {TITLES[kind]}: " +
                       ", ".join(f"{name} {count:.2f}" for count, name in named))
    out.append("")
    return out


def commands_http1(run, before):
    out = []
    few, many = run["profile_requests"]
    out.append(f"- profiles: N1 = {few} and N2 = {many} requests (a tenth of each for the file) "
               "to a fresh one-thread server on one core; per request = (figure after N2 - "
               "figure after N1) / (N2 - N1), so start-up cancels out; mallocs count calls of "
               "malloc, calloc and realloc")
    out.append(f"- post.lua sets `wrk.method = \"POST\"` and a body of {POST_SIZE} `x`; post.body "
               "holds the same body")
    out.append("- nginx: `nginx -c CONF -g 'daemon off;'`, `worker_processes` 1 or 4, "
               "`sendfile on`, `access_log off`, `keepalive_requests 1000000000`; for profiles "
               "`master_process off; daemon off;`")
    out.append("- Vantor: `vantor_bench_server PORT THREADS` (bench/bench_server.cpp); the file "
               "row runs the demonstration program `vantor_demo` (one thread, port 8080)")
    out.append("- the 1 MiB file is read from disk (the page cache) by every server; the 64 MiB "
               "downloads are a file for nginx, a nameless file in the same directory sent with "
               "send_file by Vantor (as a file server sends its files), and made in memory by "
               "Beast")
    out.append("- idle connections: `idle_clients.py PORT COUNT` opens them one after another, "
               "one answered GET each, and holds them; the figure is the server's resident "
               "memory with them held less before, over COUNT, for a fresh one-thread server")
    out.append("- Beast: `vantor_beast_server PORT THREADS DOCROOT` (bench/beast_server.cpp)")
    if before:
        out.append("- Vantor before: that revision's `vantor_bench_server PORT THREADS` and "
                   "`vantor_demo`, in the same places and turns as Vantor's; the two demos "
                   "take turns on port 8080, each started when its file row comes up")
    return out


def commands_h2():
    """How the HTTP/2 rows were run, beside their command lines."""
    out = []
    out.append(f"- HTTP/2: h2load with {H2_CONNECTIONS} connections of {H2_STREAMS} streams "
               "each, over TLS 1.3 (ALPN h2, the same self-signed P-256 certificate for every "
               "server) and over cleartext with prior knowledge; each run asks for N "
               "requests, a multiple of 1000 sized by the server's last rate (at first by "
               "runs ten times longer each until one takes a fifth of the row's time) to "
               "take the row's seconds, as h2load's timed mode (-D) never ends on nginx "
               "over TLS while POSTs or 1 MiB replies are under way; the time includes "
               "connecting")
    out.append("- nginx for HTTP/2: the same configuration with `listen ... http2` (cleartext, "
               "prior knowledge) and `listen ... ssl http2` with `ssl_protocols TLSv1.3` in "
               "place of the HTTP/1.1 listener")
    out.append("- h2o: `h2o -c CONF`, `num-threads` 1 or 4, `/hello` a file of the 13 bytes "
               "(`file.file`), `/echo` a `mruby.handler` replying 4096 `x` (its file handler "
               "refuses POST; the request body goes unused, as with nginx's `return`), the "
               "1 MiB file by `file.dir` from the same directory")
    out.append(f"- idle h2 connections: `idle_h2.py PORT COUNT [--tls]` opens them one after "
               "another, one answered GET /hello each with the settings acknowledged, and "
               "holds them; the figure is as for HTTP/1.1, for a fresh one-thread server")
    return out


def report_h2(h2, run):
    """The HTTP/2 section: throughput beside the peers, processor use, idle memory."""
    servers = h2["servers"]
    titles = [TITLES[kind] for kind in H2_COLUMNS]

    def cell(kind, value, show=number):
        # Empty, not "-", for a server that was not run: "-" says it ran and gave no figure.
        return show(value) if kind in servers else ""

    out = ["## HTTP/2: medians, and medians of the per-round ratios\n"]
    note = ("Vantor's ratio is to the better of nginx and h2o in the same round.")
    if "vantor" not in servers:
        note += (" Vantor's h2 is not measured yet: its cells stay empty until bench/run.sh runs "
                 "with --vantor-h2.")
    out.append(note + "\n")
    rows, use = [], []
    for key, row_summary in h2["rows"].items():
        row_key, cores = key.split("/")
        row = H2_ROW[row_key]
        rows.append([row.title, cores, row.unit] +
                    [cell(kind, row_summary["rate"].get(kind)) for kind in H2_COLUMNS] +
                    [cell("vantor", row_summary["best_peer"]), number(row_summary["h2o_nginx"]),
                     sum(row_summary["errors"].values())])
        use.append([row.title, cores] +
                   [cell(kind, row_summary["server_cpu"].get(kind), percent)
                    for kind in H2_COLUMNS] +
                   [cell(kind, row_summary["load_cpu"].get(kind), percent)
                    for kind in H2_COLUMNS])
    out.append(table(["row", "cores", "unit"] + titles + ["Vantor / best peer", "h2o / nginx",
                                                          "errors"], rows))
    out.append("")
    out += processor_use(titles, use)
    idle = []
    for protocol, figures in h2["idle_kib"].items():
        ours, theirs = figures.get("vantor"), figures.get("nginx")
        idle.append([f"KiB resident per idle h2 connection, {protocol_text(protocol)} "
                     f"({run.get('idle_h2', H2_IDLE)} held)"] +
                    [cell(kind, figures.get(kind), lambda value: number(value, 1))
                     for kind in H2_COLUMNS] +
                    [cell("vantor", ours / theirs if ours is not None and theirs else None)])
    out.append(table(["figure"] + titles + ["Vantor / nginx"], idle))
    out.append("")
    if h2["tls"]:
        out.append("TLS as negotiated by h2load: " +
                   "; ".join(f"{TITLES[kind]} {chosen}" for kind, chosen in h2["tls"].items()))
        out.append("")
    return out


def use_cells(row, cores, row_summary, servers):
    """A row of the processor-use table: each server's share of its cores, then its load's."""
    return ([row.title, cores] + [percent(row_summary["server_cpu"][kind]) for kind in servers] +
            [percent(row_summary["load_cpu"][kind]) for kind in servers])


def processor_use(titles, use):
    """The table of each side's processor use, `use` its rows."""
    return ["Processor use while loaded, as shares of the cores each side may use:\n",
            table(["row", "cores"] + [f"{title} server" for title in titles] +
                  [f"load on {title}" for title in titles], use), ""]


def report_ws(ws, run):
    """The WebSocket section: echo rates beside the peers, processor use, idle memory."""
    servers = ws["servers"]
    titles = [TITLES[kind] for kind in servers]
    peers = [f"Vantor / {TITLES[peer]}" for peer, _ in WS_TARGETS]
    out = ["## WebSocket echo: medians, and medians of the per-round ratios\n"]
    rows, use = [], []
    for key, row_summary in ws["rows"].items():
        row_key, cores = key.split("/")
        row = WS_ROW[row_key]
        rows.append([row.title, cores, row.unit] +
                    [number(row_summary["rate"][kind]) for kind in servers] +
                    [number(row_summary["ratio"][peer]) for peer, _ in WS_TARGETS] +
                    [sum(row_summary["errors"].values())])
        use.append(use_cells(row, cores, row_summary, servers))
    out.append(table(["row", "cores", "unit"] + titles + peers + ["errors"], rows))
    out.append("")
    out += processor_use(titles, use)
    idle = []
    for compression, figures in ws["idle_kib"].items():
        ours = figures.get("vantor")
        idle.append([f"KiB resident per idle WebSocket connection, {compression_text(compression)}"
                     f" ({run.get('idle_ws', WS_IDLE)} held)"] +
                    [number(figures.get(kind), 1) for kind in servers] +
                    [number(ours / figures[peer] if ours is not None and figures.get(peer)
                            else None) for peer, _ in WS_TARGETS])
    out.append(table(["figure"] + titles + peers, idle))
    out.append("")
    return out


def report_static(static):
    """The static-directory section: rates beside nginx's, processor use."""
    servers = static["servers"]
    before = BASELINE in servers
    titles = [TITLES[kind] for kind in servers]
    rows = [(STATIC_ROW[key.split("/")[0]], key.split("/")[1], figures)
            for key, figures in static["rows"].items()]
    rates = [[row.title, cores, row.unit] + [number(figures["rate"][kind]) for kind in servers] +
             [number(figures["ratio"])] + ([number(figures["before"])] if before else []) +
             [sum(figures["errors"].values())]
             for row, cores, figures in rows]
    use = [use_cells(row, cores, figures, servers) for row, cores, figures in rows]
    ratio_titles = ["Vantor / nginx"] + (["Vantor / before"] if before else [])
    return (["## Static directory: medians, and medians of the per-round ratios to nginx\n",
             table(["row", "cores", "unit"] + titles + ratio_titles + ["errors"], rates), ""] +
            processor_use(titles, use))


def commands_ws(run):
    """How the WebSocket rows were run, beside their command lines."""
    return [
        f"- WebSocket echo: `vantor_ws_load PORT /ws CLIENTS SIZE SECONDS THREADS 0 DEPTH` "
        "(bench/ws_load.cpp, Beast's websocket stream on Asio): each client keeps DEPTH "
        f"({WS_DEPTH}) binary messages in flight, sending the next as soon as an echo is back, "
        "and compares every echo with what it sent (a difference is an error); messages/s "
        "counts the echoes from the moment all clients are open until SECONDS have passed; no "
        "compression is offered, so every server writes each message as one uncompressed frame",
        "- Vantor's echo: the bench server's `/ws` endpoint (`vantor_bench_server PORT THREADS`, "
        "a route of the server's `websockets` with the default WebSocketConfig)",
        "- Beast's echo: `vantor_ws_echo_server PORT THREADS` (bench/ws_echo_server.cpp), a "
        "strand per connection and THREADS threads on one I/O context, with Vantor's default "
        "limit and compression settings, each message written in one frame",
        "- Node ws: `node bench/ws_echo.js PORT WORKERS` (Debian's node-ws), one process for 1 "
        "core, a cluster of WORKERS processes for 4, sharing the port by Node's cluster module; "
        "permessage-deflate accepted with the same window and memory level",
        f"- idle WebSocket connections: `vantor_ws_load --idle PORT /ws COUNT [--deflate]` opens "
        f"them 32 at a time, has one 64-byte message echoed on each and holds them; COUNT "
        f"{run.get('idle_ws', WS_IDLE)}; the figure is the server's resident memory with them "
        "held less before, over COUNT, for a fresh one-thread server (one Node process)",
    ]


def chart(summary):
    """The bars of the chart: each throughput row's ratios to nginx and Vantor's target."""
    goals = {f"{key}/{cores}": target for key, cores, target in THROUGHPUT_TARGETS}
    bars = []
    for key, row_summary in summary["rows"].items():
        row_key, cores = key.split("/")
        bar = {"label": f"{ROW[row_key].short}, {cores_text(cores)}", "target": goals.get(key)}
        bar.update({kind: row_summary["ratio"][kind] for kind in summary["servers"]
                    if kind != "nginx"})
        bars.append(bar)
    return bars


def missing_figures(summary):
    """What a smoke run must have produced: one figure for every row and every server."""
    servers = summary["servers"] if summary["rows"] else []
    missing = []
    for key, row_summary in summary["rows"].items():
        missing += [f"{key} {kind}" for kind in servers if row_summary["rate"][kind] is None]
    for key, values in summary["p99_us"].items():
        missing += [f"p99 {key} {kind}" for kind in servers if values[kind] is None]
    missing += [f"idle {kind}" for kind in servers if summary["idle_kib"][kind] is None]
    missing += [f"scaling {kind}" for kind in servers if summary["scaling"][kind] is None]
    missing += [name for name, figures in summary["profiles"].items() if not figures]
    h2 = summary.get("h2") or {"servers": [], "rows": {}, "idle_kib": {}}
    for key, row_summary in h2["rows"].items():
        missing += [f"{key} {kind}" for kind in h2["servers"] if row_summary["rate"][kind] is None]
    for protocol, figures in h2["idle_kib"].items():
        missing += [f"idle h2 {protocol} {kind}" for kind in h2["servers"]
                    if figures.get(kind) is None]
    ws = summary.get("ws") or {"servers": [], "rows": {}, "idle_kib": {}}
    for key, row_summary in ws["rows"].items():
        missing += [f"{key} {kind}" for kind in ws["servers"] if row_summary["rate"][kind] is None]
    for compression, figures in ws["idle_kib"].items():
        missing += [f"idle ws {compression} {kind}" for kind in ws["servers"]
                    if figures.get(kind) is None]
    static = summary.get("static") or {"servers": [], "rows": {}}
    missing += [f"{key} {kind}" for key, row_summary in static["rows"].items()
                for kind in static["servers"] if row_summary["rate"][kind] is None]
    return missing


def write_results(out, run, results):
    """Prints the report and writes it, the figures and the chart into `out`; returns what
    has no figure."""
    summary = summarise(results)
    text = report(run, summary)
    print(text)
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.json").write_text(json.dumps(
        {"run": run, "results": results, "summary": summary,
         "targets": [list(line) for line in targets(summary)], "chart": chart(summary)},
        indent=1))
    (out / "results.md").write_text(
        f"# Benchmark results\n\nOne run of `{run['command']}` on a shared machine; ratios are "
        "medians of per-round ratios from this run alone.\n\n![Ratios to nginx](results.svg)"
        "\n\n" + text + "\n")
    subprocess.run([sys.executable, str(HERE / "chart.py"), str(out / "results.json"),
                    str(out / "results.svg")], check=True)
    return missing_figures(summary)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", help="the build directory with the servers")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--idle", type=int)
    parser.add_argument("--idle-h2", type=int,
                        help="idle HTTP/2 connections held, over TLS and cleartext")
    parser.add_argument("--profile-requests", type=int, nargs=2, default=(2000, 10000))
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--vantor-h2", action="store_true",
                        help="measure Vantor's h2 too, beside nginx's and h2o's")
    parser.add_argument("--idle-ws", type=int,
                        help="idle WebSocket connections held, with and without compression")
    parser.add_argument("--only", action="append", choices=GROUPS,
                        help="measure this group of rows alone (again for more): http1 (with "
                             "its idle rows and profiles), h2, ws, static; all by default")
    parser.add_argument("--baseline", metavar="BUILD",
                        help="an earlier revision's build directory, measured as Vantor before")
    parser.add_argument("--baseline-revision", default="unnamed",
                        help="the revision of --baseline, for the report")
    parser.add_argument("--out", required=True, help="directory for results.md and results.json")
    parser.add_argument("--command", default="bench/run.sh")
    parser.add_argument("--report", metavar="RESULTS_JSON",
                        help="measure nothing: write the report again from a run's figures")
    options = parser.parse_args()
    if options.report:
        saved = json.loads(Path(options.report).read_text())
        missing = write_results(Path(options.out), saved["run"], saved["results"])
        return 1 if missing else 0
    if options.smoke:
        options.rounds, options.seconds, options.profile_requests = 1, 1, (50, 150)
    # A smoke run only checks that every row gives a figure: a tenth of the idle connections
    # does, in a fraction of the time that opening them takes on a small machine.
    share = 10 if options.smoke else 1
    options.idle = options.idle or IDLE // share
    options.idle_h2 = options.idle_h2 or H2_IDLE // share
    options.idle_ws = options.idle_ws or WS_IDLE // share

    bench = Bench(options)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        results = bench.run()
    finally:
        bench.cleanup()
    missing = write_results(Path(options.out), describe_run(bench, options, results), results)
    if missing:
        log("no figure for: " + ", ".join(missing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
