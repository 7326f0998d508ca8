#!/usr/bin/env python3
"""Holds COUNT idle keep-alive connections to 127.0.0.1:PORT, each after one answered request,
so that a server's memory per idle connection can be read from outside.

    idle_clients.py PORT COUNT

Prints "ready N" once N connections are open and answered, then holds them until its
standard input closes.
"""
import socket
import sys

REQUEST = b"GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n"
REPLY_END = b"Hello, world!"


def main() -> int:
    port, count = int(sys.argv[1]), int(sys.argv[2])
    held = []
    for _ in range(count):
        connection = socket.create_connection(("127.0.0.1", port), timeout=10)
        connection.sendall(REQUEST)
        received = b""
        while not received.endswith(REPLY_END):
            piece = connection.recv(4096)
            if not piece:
                print(f"closed after {len(held)} connections", flush=True)
                return 1
            received += piece
        held.append(connection)
    print(f"ready {len(held)}", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
