#!/usr/bin/env python3
"""Clients that ask for large answers and never read them, for
bench/unread_answers_load.sh.

Usage: unread_answers_clients.py PORT PID PATH [--http1 N] [--http2 C] [--streams S]

Opens N HTTP/1.1 connections that each send "GET PATH" and read nothing,
waits until the RSS of process PID has settled, prints it, closes them and
prints the RSS once it has settled again; then the same with C HTTP/2
connections (prior knowledge) that announce a stream window of 0 and open
S streams of "GET PATH" each. Only 127.0.0.1 is spoken to.
"""
import argparse
import socket
import struct
import time


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def settled_rss(pid, bound=30.0):
    """The RSS once it has moved less than 1 MB over 2 s (at most `bound` s)."""
    start = time.monotonic()
    samples = [rss_mb(pid)]
    while time.monotonic() - start < bound:
        time.sleep(0.25)
        samples.append(rss_mb(pid))
        recent = samples[-9:]
        if len(samples) >= 9 and max(recent) - min(recent) < 1.0:
            break
    return samples[-1]


def connect(port):
    return socket.create_connection(("127.0.0.1", port))


def http1_clients(port, path, n):
    socks = []
    for _ in range(n):
        sock = connect(port)
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        socks.append(sock)
    return socks


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """A header field without indexing, name from the static table."""
    data = value.encode()
    assert len(data) < 127
    return bytes([index]) + bytes([len(data)]) + data


def http2_clients(port, path, connections, streams):
    block = b"\x82\x86" + literal(0x04, path) + literal(0x01, "127.0.0.1")  # GET, http
    socks = []
    for _ in range(connections):
        sock = connect(port)
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
        out += frame(0x4, 0, 0, struct.pack(">HI", 0x4, 0))  # INITIAL_WINDOW_SIZE 0
        for i in range(streams):
            out += frame(0x1, 0x5, 2 * i + 1, block)  # HEADERS, END_STREAM | END_HEADERS
        sock.sendall(out)
        socks.append(sock)
    return socks


def close_all(socks):
    for sock in socks:
        sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("pid", type=int)
    ap.add_argument("path")
    ap.add_argument("--http1", type=int, default=300)
    ap.add_argument("--http2", type=int, default=8)
    ap.add_argument("--streams", type=int, default=100)
    args = ap.parse_args()

    idle = settled_rss(args.pid)
    print(f"idle: {idle:.1f} MB")
    socks = http1_clients(args.port, args.path, args.http1)
    held = settled_rss(args.pid)
    print(f"http1 {args.http1} unread answers: {held:.1f} MB ({held / idle:.2f}x idle)")
    close_all(socks)
    after = settled_rss(args.pid)
    print(f"http1 after close: {after:.1f} MB ({after / idle:.2f}x idle)")

    socks = http2_clients(args.port, args.path, args.http2, args.streams)
    held = settled_rss(args.pid)
    print(f"http2 {args.http2}x{args.streams} window-0 streams: {held:.1f} MB ({held / idle:.2f}x idle)")
    close_all(socks)
    after = settled_rss(args.pid)
    print(f"http2 after close: {after:.1f} MB ({after / idle:.2f}x idle)")


if __name__ == "__main__":
    main()
