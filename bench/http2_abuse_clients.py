#!/usr/bin/env python3
"""Hostile HTTP/2 clients, and the same clients over HTTP/1.1 where there is
such a thing, for bench/http2_abuse_load.sh.

Usage: http2_abuse_clients.py PORT PID CASE --page PATH --bytes PATH
                              [--seconds S] [--cores CPUS]

CASE is one of
  reset      4 connections open streams on PATH of --page and reset each at
             once, as fast as they can (HTTP/2 only);
  hangup     about 1,000 new connections a second, each writing 100 requests
             for --page and closing at once, from 2 processes;
  unread     200 connections of 100 requests for --page that never take an
             answer (HTTP/2: a stream window of 0; HTTP/1.1: pipelined and
             never read);
  greedy     h2load: 20 connections of 100 streams each on --bytes, reading
             everything (HTTP/1.1: 200 connections);
each for S seconds (default 20), with GET /health tried on a new HTTP/1.1
connection once a second beside it (answered: 200 within 2 s). Prints for
each protocol the /health answered of tried and the RSS of process PID
before, at its peak and after the clients stopped and it settled. Only
127.0.0.1 is spoken to.
"""
import argparse
import multiprocessing
import os
import select
import socket
import struct
import subprocess
import time

from health_probe import health_once
from unread_answers_clients import PeakSampler, settled_rss

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    data = value.encode()
    assert len(data) < 127
    return bytes([index, len(data)]) + data


def get_block(path):
    return b"\x82\x86" + literal(0x04, path) + literal(0x01, "127.0.0.1")


def h1_request(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


def drain(sock):
    try:
        while sock.recv(1 << 16):
            pass
    except (BlockingIOError, InterruptedError):
        pass
    except OSError:
        return False
    return True


def rapid_reset(port, path, until, counts=None):
    """One client opening streams and resetting each at once; when the
    server ends the connection it opens the next."""
    block = get_block(path)
    opened = 0
    while time.monotonic() < until:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=2)
            sock.sendall(PREFACE + frame(0x4, 0, 0, b""))
        except OSError:
            time.sleep(0.01)
            continue
        sock.setblocking(False)
        sid = 1
        pending = b""
        while time.monotonic() < until and sid < 2**31 - 400:
            if not pending:
                batch = bytearray()
                for _ in range(100):
                    batch += frame(0x1, 0x5, sid, block) + frame(0x3, 0, sid, struct.pack(">I", 8))
                    sid += 2
                opened += 100
                pending = bytes(batch)
            _, writable, _ = select.select([], [sock], [], 0.05)
            if writable:
                try:
                    n = sock.send(pending)
                    pending = pending[n:]
                except BlockingIOError:
                    pass
                except OSError:
                    break
            if not drain(sock):
                break
        sock.close()
    if counts is not None:
        counts.put(opened)


def hang_up(port, path, until, http2, counts=None, rate=500):
    """New connections writing 100 requests each and closing at once."""
    if http2:
        block = get_block(path)
        payload = PREFACE + frame(0x4, 0, 0, b"") + b"".join(
            frame(0x1, 0x5, 2 * i + 1, block) for i in range(100))
    else:
        payload = h1_request(path) * 100
    made = 0
    began = time.monotonic()
    while time.monotonic() < until:
        # About `rate` connections a second.
        ahead = made / rate - (time.monotonic() - began)
        if ahead > 0:
            time.sleep(ahead)
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=2)
            sock.sendall(payload)
            sock.close()
            made += 1
        except OSError:
            time.sleep(0.01)
    if counts is not None:
        counts.put(made)


def unread(port, path, until, http2, connections=200, streams=100):
    """Connections of requests whose answers are never taken."""
    socks = []
    if http2:
        block = get_block(path)
        settings = frame(0x4, 0, 0, struct.pack(">HI", 0x4, 0))  # INITIAL_WINDOW_SIZE 0
        payload = PREFACE + settings + b"".join(
            frame(0x1, 0x5, 2 * i + 1, block) for i in range(streams))
    else:
        payload = h1_request(path) * streams
    for _ in range(connections):
        if time.monotonic() >= until:
            break
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=2)
            sock.sendall(payload)
            socks.append(sock)
        except OSError:
            pass
    while time.monotonic() < until:
        time.sleep(0.2)
        if http2:
            for sock in socks:  # the frames on stream 0 and the HEADERS, no DATA
                sock.setblocking(False)
                drain(sock)
    for sock in socks:
        sock.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def attack(case, args, until, http2):
    port = args.port
    if case == "reset":
        procs = [multiprocessing.Process(target=rapid_reset, args=(port, args.page, until, args.counts))
                 for _ in range(4)]
    elif case == "hangup":
        procs = [multiprocessing.Process(target=hang_up, args=(port, args.page, until, http2, args.counts))
                 for _ in range(2)]
    elif case == "unread":
        procs = [multiprocessing.Process(target=unread, args=(port, args.page, until, http2))]
    else:
        return greedy(args, http2)
    for p in procs:
        p.start()
    return procs


def greedy(args, http2):
    url = f"http://127.0.0.1:{args.port}{args.bytes}"
    command = ["h2load", "-D", str(int(args.seconds)), "-t", "2"]
    command += ["-c", "20", "-m", "100"] if http2 else ["--h1", "-c", "200", "-m", "1"]
    if args.cores:
        command = ["taskset", "-c", args.cores] + command
    return [subprocess.Popen(command + [url], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)]


def run(case, args, http2):
    sampler = PeakSampler(args.pid)
    sampler.start()
    before = settled_rss(args.pid)
    sampler.reset()
    cpu = cpu_seconds(args.pid)
    until = time.monotonic() + args.seconds
    procs = attack(case, args, until, http2)
    answered = tried = 0
    while time.monotonic() < until:
        started = time.monotonic()
        tried += 1
        if health_once(args.port, timeout=2.0) is not None:
            answered += 1
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    note = ""
    if case == "reset":
        note = "; streams opened and reset: " + str(sum(args.counts.get(timeout=30) for _ in procs))
    elif case == "hangup":
        note = "; connections: " + str(sum(args.counts.get(timeout=30) for _ in procs))
    for p in procs:
        if isinstance(p, subprocess.Popen):
            out, _ = p.communicate(timeout=args.seconds + 60)
            for line in out.splitlines():
                if line.startswith("requests:"):
                    note = " h2load " + line.strip()
        else:
            p.join(timeout=30)
            if p.is_alive():
                p.terminate()
    peak = sampler.peak()
    cpu = cpu_seconds(args.pid) - cpu
    after = settled_rss(args.pid)
    name = "http2   " if http2 else "http/1.1"
    print(f"{case:7} {name} /health {answered}/{tried}  RSS before {before:.1f} MB, "
          f"peak {peak:.1f} MB (+{peak - before:.1f}), after {after:.1f} MB; service CPU {cpu:.1f} s{note}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("pid", type=int)
    ap.add_argument("case", choices=["reset", "hangup", "unread", "greedy"])
    ap.add_argument("--page", required=True)
    ap.add_argument("--bytes", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--cores", default=os.environ.get("CLIENT_CORES", ""))
    args = ap.parse_args()
    args.counts = multiprocessing.Queue()
    run(args.case, args, True)
    if args.case != "reset":
        run(args.case, args, False)


if __name__ == "__main__":
    main()
