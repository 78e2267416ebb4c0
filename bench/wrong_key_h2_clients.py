#!/usr/bin/env python3
"""HTTP/2 clients that send POST streams with a wrong API key and hold each
body one byte short of its declared length, for
bench/unread_answers_load.sh.

Usage: wrong_key_h2_clients.py PORT PID [--connections C] [--streams S] [--body BYTES]

Opens C connections (prior knowledge) of S streams each, every one a POST
with a wrong key and a declared body of BYTES; sends each body, as far as
the server's flow-control windows let it, up to one byte short, and keeps
the connections open. Prints the settled RSS of process PID beside them,
how much of the bodies the server let in and how many streams it answered,
then closes them and prints the RSS once it has settled again. Only
127.0.0.1 is spoken to.
"""
import argparse
import select
import socket
import struct
import time

from unread_answers_clients import PeakSampler, settled_rss

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MAX_FRAME = 16384


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def integer(value, prefix_bits, first):
    """An HPACK integer with `first` holding the bits above the prefix."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(index, value):
    """A header field without indexing, its name from the static table."""
    data = value.encode()
    return integer(index, 4, 0x00) + integer(len(data), 7, 0x00) + data


def header_block(body):
    # :method POST, :scheme http, :path, :authority, authorization, content-length
    return (b"\x83\x86" + literal(4, "/api/config/watch") + literal(1, "127.0.0.1") +
            literal(23, "Bearer not-the-key") + literal(28, str(body)) +
            literal(31, "application/json"))


class Connection:
    def __init__(self, port, streams, body):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.window = 65535  # the connection's send window
        self.initial = 65535
        self.windows = {}  # stream id -> send window
        self.left = {}  # stream id -> body bytes still to send
        self.answered = 0
        self.reset = 0
        self.sent = 0
        self.inbuf = b""
        self.out = bytearray(PREFACE + frame(0x4, 0, 0, b""))
        block = header_block(body)
        for i in range(streams):
            sid = 2 * i + 1
            self.out += frame(0x1, 0x4, sid, block)  # HEADERS, END_HEADERS
            self.windows[sid] = self.initial
            self.left[sid] = body - 1
        self.closed = False

    def fill(self):
        """Queues DATA while the windows allow and the socket has room."""
        for sid in list(self.left):
            while self.left[sid] > 0 and len(self.out) < 1 << 20:
                n = min(MAX_FRAME, self.left[sid], self.window, self.windows[sid])
                if n <= 0:
                    break
                self.out += frame(0x0, 0, sid, b"\0" * n)
                self.left[sid] -= n
                self.window -= n
                self.windows[sid] -= n
                self.sent += n
            if self.left[sid] == 0:
                del self.left[sid]

    def on_frame(self, kind, flags, sid, payload):
        if kind == 0x4 and not flags & 0x1:  # SETTINGS
            for at in range(0, len(payload), 6):
                ident, value = struct.unpack(">HI", payload[at:at + 6])
                if ident == 0x4:
                    for s in self.windows:
                        self.windows[s] += value - self.initial
                    self.initial = value
            self.out += frame(0x4, 0x1, 0, b"")
        elif kind == 0x8:  # WINDOW_UPDATE
            increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
            if sid == 0:
                self.window += increment
            elif sid in self.windows:
                self.windows[sid] += increment
        elif kind == 0x3:  # RST_STREAM
            self.reset += 1
            self.left.pop(sid, None)
        elif kind == 0x1:  # HEADERS of an answer
            self.answered += 1
        elif kind == 0x0 and payload:  # DATA of an answer: taken at once
            self.out += frame(0x8, 0, 0, struct.pack(">I", len(payload)))
        elif kind == 0x6 and not flags & 0x1:  # PING
            self.out += frame(0x6, 0x1, 0, payload)
        elif kind == 0x7:  # GOAWAY
            self.closed = True

    def on_readable(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        if not data:
            self.closed = True
            return
        self.inbuf += data
        while len(self.inbuf) >= 9:
            length = int.from_bytes(self.inbuf[:3], "big")
            if len(self.inbuf) < 9 + length:
                break
            kind, flags = self.inbuf[3], self.inbuf[4]
            sid = struct.unpack(">I", self.inbuf[5:9])[0] & 0x7FFFFFFF
            self.on_frame(kind, flags, sid, self.inbuf[9:9 + length])
            self.inbuf = self.inbuf[9 + length:]

    def on_writable(self):
        try:
            n = self.sock.send(self.out)
        except BlockingIOError:
            return
        except OSError:
            self.closed = True
            return
        del self.out[:n]


def drive(conns, quiet=4.0, bound=300.0):
    """Exchanges frames until nothing has moved for `quiet` seconds."""
    start = last = time.monotonic()
    while time.monotonic() - last < quiet and time.monotonic() - start < bound:
        live = [c for c in conns if not c.closed]
        for c in live:
            c.fill()
        readers = [c.sock for c in live]
        writers = [c.sock for c in live if c.out]
        ready_r, ready_w, _ = select.select(readers, writers, [], 0.25)
        by_sock = {c.sock: c for c in live}
        for sock in ready_r:
            by_sock[sock].on_readable()
            last = time.monotonic()
        for sock in ready_w:
            before = len(by_sock[sock].out)
            by_sock[sock].on_writable()
            if len(by_sock[sock].out) != before:
                last = time.monotonic()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("pid", type=int)
    ap.add_argument("--connections", type=int, default=3)
    ap.add_argument("--streams", type=int, default=100)
    ap.add_argument("--body", type=int, default=2 * 1024 * 1024)
    args = ap.parse_args()

    sampler = PeakSampler(args.pid)
    sampler.start()
    idle = settled_rss(args.pid)
    print(f"idle: {idle:.1f} MB")
    sampler.reset()
    conns = [Connection(args.port, args.streams, args.body) for _ in range(args.connections)]
    drive(conns)
    held = settled_rss(args.pid)
    peak = sampler.peak()
    sent = sum(c.sent for c in conns)
    answered = sum(c.answered for c in conns)
    reset = sum(c.reset for c in conns)
    name = f"http2 {args.connections}x{args.streams} wrong-key streams of {args.body} bytes held one short"
    print(f"{name}: {held:.1f} MB ({held / idle:.2f}x idle), peak {peak:.1f} MB ({peak / idle:.2f}x); "
          f"let in {sent / 1e6:.1f} of {args.connections * args.streams * (args.body - 1) / 1e6:.1f} MB, "
          f"{answered} answered, {reset} reset")
    for c in conns:
        c.sock.close()
    after = settled_rss(args.pid)
    print(f"{name}, after close: {after:.1f} MB ({after / idle:.2f}x idle)")


if __name__ == "__main__":
    main()
