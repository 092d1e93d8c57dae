#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What a device server's own work for one connection costs, for script/test-network.

usage: server_cost.py PORT RUNS FRAME_HEX REPLY_LENGTH

A plain client on 127.0.0.1:PORT sends the frame and reads the reply's
REPLY_LENGTH bytes, RUNS times on one connection kept open and RUNS times
each on a new connection (connected, the exchange, then closed once the
server has closed its side, as quelt lets a socket:// connection go), in
blocks of five, one kind after the other, so that the load falls on both
alike. Prints three medians in microseconds: the exchange on the open
connection, the same from the connect on a new one, and the close.

A run through socket:// pays the difference and the close; a run through a
bridge whose connection stays open pays neither.
"""

import socket
import statistics
import sys
import time

BLOCK = 5
PAUSE = 0.02  # between exchanges, so that each finds the device idle


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def exchange(s, frame, length):
    s.sendall(frame)
    got = b""
    while len(got) < length:
        chunk = s.recv(256)
        if not chunk:
            raise SystemExit("server_cost.py: the server closed the connection")
        got += chunk


def let_go(s):
    s.shutdown(socket.SHUT_WR)
    while s.recv(256):
        pass
    s.close()


def main():
    port, runs, frame, length = int(sys.argv[1]), int(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4])
    kept, fresh, closing = [], [], []
    while len(kept) < runs:
        s = connect(port)
        for _ in range(BLOCK):
            time.sleep(PAUSE)
            t = time.perf_counter()
            exchange(s, frame, length)
            kept.append(time.perf_counter() - t)
        let_go(s)
        for _ in range(BLOCK):
            time.sleep(PAUSE)
            t = time.perf_counter()
            s = connect(port)
            exchange(s, frame, length)
            t2 = time.perf_counter()
            let_go(s)
            fresh.append(t2 - t)
            closing.append(time.perf_counter() - t2)
    print(" ".join(str(round(statistics.median(x) * 1e6)) for x in (kept, fresh, closing)))


if __name__ == "__main__":
    main()
