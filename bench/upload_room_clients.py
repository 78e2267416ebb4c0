#!/usr/bin/env python3
"""Honest uploads beside clients that hold room for bodies without sending
them, for bench/upload_room_load.sh.

Usage: upload_room_clients.py PORT CASE [--seconds S]

CASE is one of
  trickles  32 HTTP/2 uploads declaring 2 MiB that send 10 KB/s, then 5
            HTTP/2 uploads of 1 MiB sent as fast as the server lets them;
  http1     28 HTTP/1.1 POSTs declaring 2 MiB that send 1.5 KB/s, then 5
            HTTP/2 uploads of 200 KB;
  windows   12 HTTP/2 connections of 100 streams declaring 2 MiB that send
            1.5 KB/s each, then 5 HTTP/2 uploads of 200 KB and 5 HTTP/1.1
            uploads of 1 MiB sent at 256 KiB/s;
all to POST /api/search. Prints how many of the honest uploads were
answered (any status) within S seconds (default 30) and how many of their
connections got a GOAWAY or were closed. Only 127.0.0.1 is spoken to.
"""
import argparse
import socket
import threading
import time

from http2_abuse_clients import UploadConnection, drive, frame

DECLARED = 2 * 1024 * 1024


class Trickle(UploadConnection):
    """Uploads that send no more than `rate` bytes a second each."""

    def __init__(self, port, streams, rate):
        super().__init__(port, [DECLARED] * streams)
        self.rate = rate
        self.began = time.monotonic()

    def fill(self):
        """Queues DATA within the windows and the rate."""
        allowed = 1024 + int(self.rate * (time.monotonic() - self.began))
        for u in self.uploads:
            n = min(16384, allowed - u.sent, len(u.body) - u.sent, u.window, self.window)
            if u.reset or n <= 0:
                continue
            end = 0x1 if u.sent + n == len(u.body) else 0
            self.outbox += frame(0x0, end, u.sid, u.body[u.sent:u.sent + n])
            u.sent += n
            u.window -= n
            self.window -= n


def http1_slow(port, count, piece, stop):
    head = (f"POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {DECLARED}\r\n\r\n").encode() + b'{"query":"'
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head)
        socks.append(s)
    while not stop.is_set():
        time.sleep(0.1)
        for s in socks:
            try:
                s.sendall(b"q" * piece)
            except OSError:
                pass
    for s in socks:
        s.close()


def http1_upload(port, size, results):
    body = b'{"query":"' + b"q" * (size - 12) + b'"}'
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall((f"POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode())
        for i in range(0, len(body), 65536):
            if i:
                time.sleep(0.25)
            s.sendall(body[i:i + 65536])
        answer = s.recv(64)
        results.append(answer.startswith(b"HTTP/1.1 "))
        s.close()
    except OSError:
        results.append(False)


def run_loop(conns, until, done):
    drive(conns, until, done, tick=0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("case", choices=["trickles", "http1", "windows"])
    ap.add_argument("--seconds", type=float, default=30)
    args = ap.parse_args()
    port = args.port
    stop = threading.Event()
    holders = []
    slow = None
    if args.case == "trickles":
        holders = [Trickle(port, 1, 10_000) for _ in range(32)]
        size, http1_count = 1024 * 1024, 0
    elif args.case == "http1":
        slow = threading.Thread(target=http1_slow, args=(port, 28, 150, stop))
        slow.start()
        size, http1_count = 200_000, 0
    else:
        holders = [Trickle(port, 100, 1_500) for _ in range(12)]
        size, http1_count = 200_000, 5
    # The holders settle in for two seconds before the honest uploads come.
    run_loop(holders, time.monotonic() + 2, lambda: False)
    honest = [UploadConnection(port, [size]) for _ in range(5)]
    http1_results = []
    http1_threads = [threading.Thread(target=http1_upload, args=(port, 1024 * 1024, http1_results))
                     for _ in range(http1_count)]
    for t in http1_threads:
        t.start()
    began = time.monotonic()
    run_loop(holders + honest, began + args.seconds, lambda: all(c.done() for c in honest))
    took = time.monotonic() - began
    answered = sum(u.answered for c in honest for u in c.uploads)
    goaway = sum(c.goaway is not None or c.closed for c in honest)
    print(f"{args.case}: HTTP/2 uploads answered {answered} of 5, {goaway} closed or GOAWAY,"
          f" in {took:.2f} s")
    for t in http1_threads:
        t.join()
    if http1_count:
        print(f"{args.case}: HTTP/1.1 uploads answered {sum(http1_results)} of {http1_count}")
    holders_closed = sum(c.goaway is not None or c.closed for c in holders)
    if holders:
        print(f"{args.case}: holding connections closed {holders_closed} of {len(holders)}")
    stop.set()
    if slow:
        slow.join()
    for c in holders + honest:
        c.sock.close()


if __name__ == "__main__":
    main()
