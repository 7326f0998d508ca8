#!/usr/bin/env python3
"""Measures examples/upload_to_disk: the peak resident memory of a streamed 1 GiB upload (with
Content-Length and chunked) above the idle process, and the throughput of 64 MiB uploads
streamed against the same body gathered whole first (its /gathered route). Run it where
PORT is free (a network namespace of its own).

    streamed_upload.py UPLOAD_TO_DISK [PORT] [RUNS]

Prints one line per figure. Every client is bounded in time; the program is stopped by its PID.
"""
import os
import socket
import statistics
import sys
import tempfile
import time

from upload_memory import start_demo, stop_program

PIECE = b"s" * (1024 * 1024)


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    # Writing 5 sets the peak (VmHWM) back to the resident memory of now.
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")


def upload(port, path, size, chunked):
    """Sends `size` bytes to `path`; returns the seconds until the reply came."""
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as connection:
        framing = b"Transfer-Encoding: chunked" if chunked else b"Content-Length: %d" % size
        connection.sendall(b"PUT %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n%s\r\n\r\n"
                           % (path.encode(), framing))
        size_line = b"%x\r\n" % len(PIECE)
        for _ in range(size // len(PIECE)):
            connection.sendall(size_line + PIECE + b"\r\n" if chunked else PIECE)
        if chunked:
            connection.sendall(b"0\r\n\r\n")
        reply = b""
        while True:
            piece = connection.recv(65536)
            if not piece:
                break
            reply += piece
    if not reply.startswith(b"HTTP/1.1 201") or b"stored %d bytes" % size not in reply:
        raise SystemExit(f"upload to {path} failed: {reply[:200]!r}")
    return time.monotonic() - began


def main():
    program_path = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 8081
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory() as directory:
        program = start_demo(program_path, (str(port), directory), port)
        try:
            upload(port, "/upload/warm", 1024 * 1024, False)
            for chunked in (False, True):
                idle = status_kb(program.pid, "VmRSS")
                reset_peak(program.pid)
                seconds = upload(port, "/upload/big", 1 << 30, chunked)
                peak = status_kb(program.pid, "VmHWM")
                os.remove(os.path.join(directory, "big"))
                label = "chunked" if chunked else "Content-Length"
                print(f"1 GiB streamed, {label}: peak {peak / 1024:.1f} MiB, idle "
                      f"{idle / 1024:.1f} MiB, +{(peak - idle) / 1024:.1f} MiB, "
                      f"{1024 / seconds:.0f} MiB/s", flush=True)
            size = 64 * 1024 * 1024
            timings = {"upload": [], "gathered": []}
            for _ in range(runs):
                for route in timings:
                    timings[route].append(upload(port, f"/{route}/body", size, False))
                    os.remove(os.path.join(directory, "body"))
            streamed = 64 / statistics.median(timings["upload"])
            gathered = 64 / statistics.median(timings["gathered"])
            print(f"64 MiB, median of {runs}: streamed {streamed:.0f} MiB/s, gathered "
                  f"{gathered:.0f} MiB/s, ratio {streamed / gathered:.2f}", flush=True)
        finally:
            stop_program(program)
    return 0


if __name__ == "__main__":
    sys.exit(main())
