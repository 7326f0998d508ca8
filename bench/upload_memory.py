#!/usr/bin/env python3
"""Starts the demo program and measures its peak memory (VmHWM) under uploads to its echo
resource: COUNT concurrent 64 MiB bodies, or COUNT slow uploaders that each declare 64 MiB and
trickle part of it. Run it where port 8080 is free (a network namespace of its own).

    upload_memory.py DEMO uploads COUNT length|chunked
    upload_memory.py DEMO slow COUNT [SECONDS]

Prints one line: the scenario, the demo's peak resident memory in MB, and how long it took.
Every client is bounded in time; the demo is stopped by its PID at the end.
"""
import os
import socket
import subprocess
import sys
import threading
import time

PORT = 8080
BODY_SIZE = 64 * 1024 * 1024
PIECE = b"v" * (1024 * 1024)


def peak_memory_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def start_demo(path, arguments=(), port=PORT):
    """Starts the program at `path` and returns once it listens on `port`."""
    demo = subprocess.Popen([path, *arguments], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return demo
        except OSError:
            time.sleep(0.05)
    demo.kill()
    raise SystemExit(f"{os.path.basename(path)} did not start listening")


def read_reply(connection):
    """Reads one reply with a Content-Length; returns its body length."""
    received = b""
    while b"\r\n\r\n" not in received:
        piece = connection.recv(65536)
        if not piece:
            raise OSError("closed before the reply's head")
        received += piece
    head, _, rest = received.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    got = len(rest)
    while got < length:
        piece = connection.recv(1 << 20)
        if not piece:
            raise OSError("closed before the reply's end")
        got += len(piece)
    return length


def upload(chunked, results):
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=120) as connection:
            if chunked:
                connection.sendall(b"POST /string HTTP/1.1\r\nHost: bench\r\n"
                                   b"Transfer-Encoding: chunked\r\n\r\n")
                size_line = b"%x\r\n" % len(PIECE)
                for _ in range(BODY_SIZE // len(PIECE)):
                    connection.sendall(size_line + PIECE + b"\r\n")
                connection.sendall(b"0\r\n\r\n")
            else:
                connection.sendall(b"POST /string HTTP/1.1\r\nHost: bench\r\n"
                                   b"Content-Length: %d\r\n\r\n" % BODY_SIZE)
                for _ in range(BODY_SIZE // len(PIECE)):
                    connection.sendall(PIECE)
            results.append(read_reply(connection) == BODY_SIZE)
    except OSError as failure:
        results.append(failure)


def slow_upload(seconds, started, stop):
    """Declares a 64 MiB body and sends 1 MiB a second of it, until `stop` or `seconds`."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as connection:
            connection.sendall(b"POST /string HTTP/1.1\r\nHost: bench\r\n"
                               b"Content-Length: %d\r\n\r\n" % BODY_SIZE)
            connection.setblocking(False)
            started.release()
            end = time.monotonic() + seconds
            while time.monotonic() < end and not stop.is_set():
                # 64 KiB every 1/16 s; what the server does not take stays in the socket.
                try:
                    connection.send(PIECE[:64 * 1024])
                except BlockingIOError:
                    pass
                stop.wait(1 / 16)
    except OSError:
        started.release()


def main():
    demo_path, scenario, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    demo = start_demo(demo_path)
    began = time.monotonic()
    try:
        before = peak_memory_mb(demo.pid)
        if scenario == "uploads":
            chunked = sys.argv[4] == "chunked"
            results = []
            threads = [threading.Thread(target=upload, args=(chunked, results))
                       for _ in range(count)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=300)
            ok = sum(1 for result in results if result is True)
            label = f"{count} x 64 MiB {'chunked' if chunked else 'Content-Length'}"
            print(f"{label}: peak {peak_memory_mb(demo.pid):.0f} MB (idle {before:.0f} MB), "
                  f"{ok}/{count} echoed whole, {time.monotonic() - began:.1f} s", flush=True)
        else:
            seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 16
            started = threading.Semaphore(0)
            stop = threading.Event()
            threads = [threading.Thread(target=slow_upload, args=(seconds, started, stop))
                       for _ in range(count)]
            for thread in threads:
                thread.start()
            for _ in range(count):
                started.acquire(timeout=30)
            time.sleep(seconds)
            rss = resident_mb(demo.pid)
            stop.set()
            for thread in threads:
                thread.join(timeout=30)
            print(f"{count} slow uploaders, {seconds:.0f} s at 1 MiB/s each: peak "
                  f"{peak_memory_mb(demo.pid):.0f} MB, resident at the end {rss:.0f} MB "
                  f"(idle {before:.0f} MB)", flush=True)
    finally:
        stop_program(demo)
    return 0


def stop_program(program):
    """Stops `program` by its PID: gracefully, or at once if it does not end in time."""
    program.terminate()
    try:
        program.wait(timeout=15)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()


if __name__ == "__main__":
    sys.exit(main())
