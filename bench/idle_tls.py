#!/usr/bin/env python3
"""Resident memory per idle TLS 1.3 connection: Vantor's HTTPS server beside nginx's, in one run.

    idle_tls.py HOSTILE_SERVER [COUNT]

HOSTILE_SERVER is the test server built in tests/hostile (it runs an HttpsServer beside its plain
one). Each server gets a fresh process with one thread, a few warm-up sessions, then COUNT
connections (default 500) that each complete the handshake, get one reply and stay open; the
figure is the growth of the server's VmRSS over them, divided by COUNT. Both use the same P-256
certificate. Run it in a network namespace of its own, with a descriptor limit above COUNT:

    unshare -n bash -c 'ip link set lo up; bench/idle_tls.py build-release/tests/hostile/hostile_server'
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

NGINX_PORT = 19443


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def hold(port, count):
    """The holder's side (run as a child, so that its memory is its own): COUNT idle sessions."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_3
    held = []
    for _ in range(count):
        stream = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                     server_hostname="localhost")
        stream.sendall(b"GET /info HTTP/1.1\r\nHost: bench\r\n\r\n")
        received = b""
        while not (b"\r\n\r\n" in received and received.endswith(b"ok")):
            piece = stream.recv(4096)
            if not piece:
                print(f"closed after {len(held)}", flush=True)
                return 1
            received += piece
        held.append(stream)
    print(f"ready {len(held)}", flush=True)
    sys.stdin.read()
    return 0


def per_connection(pid, port, count):
    """Bytes of resident memory each of `count` idle sessions adds to process `pid`."""
    warm = subprocess.run([sys.executable, __file__, "--hold", str(port), "20"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if not warm.stdout.startswith("ready"):
        raise RuntimeError(f"warm-up failed: {warm.stdout}{warm.stderr}")
    before = rss_kib(pid)
    holder = subprocess.Popen([sys.executable, __file__, "--hold", str(port), str(count)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = holder.stdout.readline().strip()
        if not line.startswith("ready"):
            raise RuntimeError(f"holder: {line}")
        time.sleep(1)  # let the last replies' buffers go
        after = rss_kib(pid)
    finally:
        holder.stdin.close()
        holder.wait(60)
    return (after - before) * 1024 / count, before, after


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--hold":
        return hold(int(sys.argv[2]), int(sys.argv[3]))
    server_binary, count = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 500
    scratch = Path(tempfile.mkdtemp(prefix="idle-tls-"))
    certificate, key = scratch / "cert.pem", scratch / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-keyout", str(key), "-out", str(certificate)], check=True,
                   capture_output=True)

    vantor = subprocess.Popen([server_binary, "--threads", "1", "--request-timeout", "600",
                               "--tls-certificate", str(certificate), "--tls-key", str(key)],
                              stdout=subprocess.PIPE, text=True)
    try:
        words = vantor.stdout.readline().split()
        figure, before, after = per_connection(vantor.pid, int(words[2]), count)
        print(f"vantor: {figure / 1024:.1f} KiB per idle TLS connection "
              f"({count} held, {before} -> {after} KiB)")
    finally:
        vantor.terminate()
        vantor.wait(30)

    (scratch / "logs").mkdir()
    (scratch / "nginx.conf").write_text(f"""
daemon off; master_process off; worker_processes 1;
error_log {scratch}/logs/error.log; pid {scratch}/nginx.pid;
events {{ worker_connections {count + 100}; }}
http {{
    access_log off; keepalive_timeout 600; keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{NGINX_PORT} ssl;
        ssl_certificate {certificate}; ssl_certificate_key {key}; ssl_protocols TLSv1.3;
        location / {{ return 200 "ok"; }}
    }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-p", str(scratch), "-e", str(scratch / "logs/error.log"),
                              "-c", str(scratch / "nginx.conf")])
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", NGINX_PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        figure, before, after = per_connection(nginx.pid, NGINX_PORT, count)
        print(f"nginx:  {figure / 1024:.1f} KiB per idle TLS connection "
              f"({count} held, {before} -> {after} KiB)")
    finally:
        nginx.terminate()
        nginx.wait(30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
