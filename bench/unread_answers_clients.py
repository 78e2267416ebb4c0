#!/usr/bin/env python3
"""Clients that ask for large answers and never read them, for
bench/unread_answers_load.sh.

Usage: unread_answers_clients.py PORT PID PATH [--http1 N] [--http2 C] [--streams S]
                                 [--beside B] [--fixed FIXED_PATH] [--probe SECONDS]

Opens N HTTP/1.1 connections that each send "GET PATH" and read nothing,
waits until every answer has started and the RSS of process PID has
settled, prints it, closes them and
prints the RSS once it has settled again; then the same with C HTTP/2
connections (prior knowledge) that announce a stream window of 0 and open
S streams of "GET PATH" each. With --beside B, then: B HTTP/1.1
connections that ask for PATH (and, with --fixed, B that ask for FIXED_PATH,
an answer built whole) and never read, with GET /health tried on a new
connection every 0.25 s for --probe seconds beside them; prints how many
answered and the RSS. Only 127.0.0.1 is spoken to.
"""
import argparse
import os
import resource
import statistics
import select
import threading
import socket
import struct
import time

from health_probe import health_once


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class PeakSampler(threading.Thread):
    """Samples the RSS every 50 ms; peak() gives the most since reset()."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.most = 0.0

    def run(self):
        while True:
            self.most = max(self.most, rss_mb(self.pid))
            time.sleep(0.05)

    def reset(self):
        self.most = rss_mb(self.pid)

    def peak(self):
        return max(self.most, rss_mb(self.pid))


def settled_rss(pid, bound=60.0):
    """The RSS once it has moved less than 1 MB over 4 s (at most `bound` s)."""
    start = time.monotonic()
    samples = [rss_mb(pid)]
    while time.monotonic() - start < bound:
        time.sleep(0.25)
        samples.append(rss_mb(pid))
        recent = samples[-17:]
        if len(samples) >= 17 and max(recent) - min(recent) < 1.0:
            break
    if os.environ.get("SAMPLES"):
        print(" ".join(f"{s:.0f}" for s in samples[::4]))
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


def wait_http1_answers(socks, bound=120.0):
    """Waits until every connection has the start of its answer (peeked, not read)."""
    waiting = list(socks)
    deadline = time.monotonic() + bound
    while waiting and time.monotonic() < deadline:
        ready, _, _ = select.select(waiting, [], [], 1.0)
        for sock in ready:
            if sock.recv(1, socket.MSG_PEEK):
                waiting.remove(sock)
    return len(socks) - len(waiting)


def wait_http2_answers(socks, streams, bound=120.0):
    """Reads frames until every stream has its HEADERS (no DATA can come)."""
    buffers = {sock: b"" for sock in socks}
    answered = {sock: 0 for sock in socks}
    deadline = time.monotonic() + bound
    while any(n < streams for n in answered.values()) and time.monotonic() < deadline:
        waiting = [sock for sock in socks if answered[sock] < streams]
        ready, _, _ = select.select(waiting, [], [], 1.0)
        for sock in ready:
            data = sock.recv(65536)
            if not data:
                answered[sock] = streams
                continue
            buffers[sock] += data
            buf = buffers[sock]
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                if buf[3] == 0x1:
                    answered[sock] += 1
                buf = buf[9 + length:]
            buffers[sock] = buf
    return sum(answered.values())


def close_all(socks):
    for sock in socks:
        sock.close()


def phase(name, sampler, pid, idle, open_clients, wait, answers):
    """Opens the clients, prints the settled and the peak RSS beside them and
    the settled RSS after they closed."""
    sampler.reset()
    socks = open_clients()
    started = wait(socks)
    if started < answers:
        print(f"{name}: only {started} of {answers} answers started")
    held = settled_rss(pid)
    peak = sampler.peak()
    print(f"{name}: {held:.1f} MB ({held / idle:.2f}x idle), peak {peak:.1f} MB ({peak / idle:.2f}x)")
    close_all(socks)
    after = settled_rss(pid)
    print(f"{name}, after close: {after:.1f} MB ({after / idle:.2f}x idle)")


def health_beside(name, port, pid, path, count, seconds):
    """GET /health tried beside `count` connections that asked for `path` and
    do not read."""
    sampler_rss = rss_mb(pid)
    socks = []
    for _ in range(count):
        try:
            sock = connect(port)
            sock.setblocking(False)
            sock.send(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            socks.append(sock)
        except OSError:
            pass
    time.sleep(2)  # the answers have started and stalled
    times = []
    most = rss_mb(pid)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        times.append(health_once(port))
        most = max(most, rss_mb(pid))
        time.sleep(0.25)
    ok = sorted(t * 1000 for t in times if t is not None)
    line = f"GET /health beside {count} unread {name} answers: {len(ok)}/{len(times)} answered"
    if ok:
        line += f", p50 {statistics.median(ok):.2f} ms, max {ok[-1]:.2f} ms"
    print(f"{line} | RSS {sampler_rss:.1f} -> peak {most:.1f} MB", flush=True)
    close_all(socks)
    settled_rss(pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("pid", type=int)
    ap.add_argument("path")
    ap.add_argument("--http1", type=int, default=300)
    ap.add_argument("--http2", type=int, default=8)
    ap.add_argument("--streams", type=int, default=100)
    ap.add_argument("--beside", type=int, default=0)
    ap.add_argument("--fixed", default="")
    ap.add_argument("--probe", type=float, default=20.0)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(args.http1, args.beside) + 256
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    sampler = PeakSampler(args.pid)
    sampler.start()
    idle = settled_rss(args.pid)
    print(f"idle: {idle:.1f} MB")

    phase(f"http1 {args.http1} unread answers", sampler, args.pid, idle,
          lambda: http1_clients(args.port, args.path, args.http1), wait_http1_answers, args.http1)
    phase(f"http2 {args.http2}x{args.streams} window-0 streams", sampler, args.pid, idle,
          lambda: http2_clients(args.port, args.path, args.http2, args.streams),
          lambda socks: wait_http2_answers(socks, args.streams), args.http2 * args.streams)
    if args.beside > 0:
        health_beside("/bytes", args.port, args.pid, args.path, args.beside, args.probe)
        if args.fixed:
            health_beside("fixed-body", args.port, args.pid, args.fixed, args.beside, args.probe)


if __name__ == "__main__":
    main()
