#!/usr/bin/env python3
"""Honest readers beside clients that dribble their windows open, for
bench/answer_drain_load.sh.

Usage: answer_drain_clients.py PORT PATH [--seconds S]

Opens 24 HTTP/2 connections (prior knowledge) that announce a stream window
of 0, ask for PATH on 4 streams each and grant one byte to each stream every
100 ms, a new one taking the place of each the server closes. After 2 s, 3
HTTP/2 and 3 HTTP/1.1 readers each read PATH twice, 64 KiB at a time with a
pause of 250 ms after each piece. Prints how many readers read both answers
whole within S seconds (default 60), how many a page at least, and how often
the server closed a dribbler. Only 127.0.0.1 is spoken to.
"""
import argparse
import select
import socket
import struct
import threading
import time

from http2_abuse_clients import PREFACE, frame, get_block, h1_request

PIECE = 64 * 1024
PAUSE = 0.25


class Dribbler:
    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setblocking(False)
        out = PREFACE + frame(0x4, 0, 0, struct.pack(">HI", 0x4, 0))
        for sid in (1, 3, 5, 7):
            out += frame(0x1, 0x5, sid, get_block(path))
        self.sock.sendall(out)
        self.inbox = b""
        self.closed = False

    def tick(self):
        out = b""
        try:
            while True:
                data = self.sock.recv(1 << 16)
                if not data:
                    self.closed = True
                    break
                self.inbox += data
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self.closed = True
        while len(self.inbox) >= 9:
            length = int.from_bytes(self.inbox[:3], "big")
            if len(self.inbox) < 9 + length:
                break
            kind, flags = self.inbox[3], self.inbox[4]
            if kind == 0x4 and not flags & 0x1:
                out += frame(0x4, 0x1, 0, b"")
            elif kind == 0x6 and not flags & 0x1:
                out += frame(0x6, 0x1, 0, self.inbox[9:9 + length])
            elif kind == 0x7:
                self.closed = True
            self.inbox = self.inbox[9 + length:]
        if self.closed:
            return
        for sid in (1, 3, 5, 7):
            out += frame(0x8, 0, sid, struct.pack(">I", 1))
        try:
            self.sock.send(out)
        except OSError:
            self.closed = True


def dribblers(port, path, stop, replaced):
    crowd = [Dribbler(port, path) for _ in range(24)]
    while not stop.is_set():
        for i, d in enumerate(crowd):
            d.tick()
            if d.closed:
                d.sock.close()
                try:
                    crowd[i] = Dribbler(port, path)
                    replaced[0] += 1
                except OSError:
                    pass
        time.sleep(0.1)
    for d in crowd:
        d.sock.close()


def read_http2(port, path, pages, until):
    """Pages read whole; the answer's END_STREAM ends a page."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(PREFACE + frame(0x4, 0, 0, b""))
    inbox = b""
    done = 0
    for page in range(pages):
        sid = 2 * page + 1
        sock.sendall(frame(0x1, 0x5, sid, get_block(path)))
        since_pause = 0
        ended = False
        while not ended and time.monotonic() < until:
            try:
                data = sock.recv(1 << 16)
            except OSError:
                return done
            if not data:
                return done
            inbox += data
            out = b""
            while len(inbox) >= 9:
                length = int.from_bytes(inbox[:3], "big")
                if len(inbox) < 9 + length:
                    break
                kind, flags = inbox[3], inbox[4]
                stream = struct.unpack(">I", inbox[5:9])[0] & 0x7FFFFFFF
                if kind == 0x4 and not flags & 0x1:
                    out += frame(0x4, 0x1, 0, b"")
                elif kind == 0x6 and not flags & 0x1:
                    out += frame(0x6, 0x1, 0, inbox[9:9 + length])
                elif kind == 0x7 or (kind == 0x3 and stream == sid):
                    return done
                elif kind == 0x0 and stream == sid:
                    if length:
                        out += frame(0x8, 0, 0, struct.pack(">I", length))
                        out += frame(0x8, 0, sid, struct.pack(">I", length))
                    since_pause += length
                    ended = ended or bool(flags & 0x1)
                elif kind == 0x1 and stream == sid and flags & 0x1:
                    ended = True
                inbox = inbox[9 + length:]
            if out:
                sock.sendall(out)
            if since_pause >= PIECE:
                since_pause = 0
                time.sleep(PAUSE)
        if not ended:
            return done
        done += 1
    sock.close()
    return done


def read_http1(port, path, pages, until):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    buffer = b""
    done = 0
    for _ in range(pages):
        sock.sendall(h1_request(path))
        whole = None
        since_pause = 0
        while (whole is None or len(buffer) < whole) and time.monotonic() < until:
            try:
                data = sock.recv(16 * 1024)
            except OSError:
                return done
            if not data:
                return done
            buffer += data
            since_pause += len(data)
            if whole is None and b"\r\n\r\n" in buffer:
                head, _ = buffer.split(b"\r\n\r\n", 1)
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        whole = len(head) + 4 + int(value)
                if whole is None:  # chunked: read to the last chunk
                    whole = -1
            if whole == -1 and buffer.endswith(b"0\r\n\r\n"):
                whole = len(buffer)
            if since_pause >= PIECE:
                since_pause = 0
                time.sleep(PAUSE)
        if whole is None or whole < 0 or len(buffer) < whole:
            return done
        buffer = buffer[whole:]
        done += 1
    sock.close()
    return done


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("path")
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()
    stop = threading.Event()
    replaced = [0]
    crowd = threading.Thread(target=dribblers, args=(args.port, args.path, stop, replaced))
    crowd.start()
    time.sleep(2)
    until = time.monotonic() + args.seconds
    results = {}
    readers = []
    for i in range(3):
        for kind, fn in (("h2", read_http2), ("h1", read_http1)):
            key = (kind, i)
            readers.append(threading.Thread(
                target=lambda k=key, f=fn: results.__setitem__(k, f(args.port, args.path, 2, until))))
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    stop.set()
    crowd.join()
    for kind, name in (("h2", "HTTP/2"), ("h1", "HTTP/1.1")):
        pages = [results[(kind, i)] for i in range(3)]
        print(f"{name} readers: {sum(p >= 2 for p in pages)} of 3 read both pages,"
              f" {sum(p >= 1 for p in pages)} of 3 one at least")
    print(f"dribblers closed by the server: {replaced[0]}")


if __name__ == "__main__":
    main()
