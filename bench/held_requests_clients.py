"""Clients that hold requests open, for held_requests_load.sh.

  held_requests_clients.py PORT PID bodies  [--connections N] [--body BYTES]
  held_requests_clients.py PORT PID permits [--connections N] --target PATH

bodies: N connections each declare a body of BYTES and send all of it but
the last byte, then hold. permits: N connections each POST {"force":true}
to PATH (a title route whose AI permits are all taken) and wait. Either way
GET /health is tried beside them, then every client closes. Prints the
service's RSS before, at its peak (VmHWM) and after, /health answered of
tries beside the held requests, the descriptors 5 s after the clients
closed, and /health answered of tries after that.
"""
import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from health_probe import health_once  # noqa: E402


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def mb(kb):
    return f"{kb / 1024:.1f} MB"


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def probe(port, tries, spacing):
    answered = 0
    for _ in range(tries):
        if health_once(port, timeout=1.0) is not None:
            answered += 1
        time.sleep(spacing)
    return answered


def open_clients(port, count, data):
    """Opens count connections that each send data and then hold; returns
    them with the number that could not be opened."""
    clients, failed = [], 0
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(data)
            clients.append(s)
        except OSError:
            failed += 1
    return clients, failed


def open_bodies(port, count, body):
    head = (f"POST /api/context/search HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: application/json\r\nContent-Length: {body}\r\n\r\n").encode()
    return open_clients(port, count, head + b"x" * (body - 1))


def open_waiters(port, count, target):
    body = b'{"force":true}'
    request = (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    return open_clients(port, count, request + body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("pid", type=int)
    parser.add_argument("kind", choices=["bodies", "permits"])
    parser.add_argument("--connections", type=int, default=1024)
    parser.add_argument("--body", type=int, default=2 * 1024 * 1024)
    parser.add_argument("--target", default="")
    parser.add_argument("--tries", type=int, default=20)
    args = parser.parse_args()

    before = status_kb(args.pid, "VmRSS")
    started = time.monotonic()
    if args.kind == "bodies":
        clients, failed = open_bodies(args.port, args.connections, args.body)
        what = f"{args.connections} connections holding {args.body}-byte bodies one byte short"
    else:
        clients, failed = open_waiters(args.port, args.connections, args.target)
        what = f"{args.connections} requests waiting for an AI permit"
    opened = time.monotonic() - started
    time.sleep(1.0)
    answered = probe(args.port, args.tries, 0.25)
    held_rss = status_kb(args.pid, "VmRSS")
    held_fds = descriptors(args.pid)
    for s in clients:
        try:
            s.close()
        except OSError:
            pass
    time.sleep(5.0)
    fds_after = descriptors(args.pid)
    after_answered = probe(args.port, 6, 0.5)
    peak = status_kb(args.pid, "VmHWM")
    after = status_kb(args.pid, "VmRSS")
    print(f"{what}: sent in {opened:.1f} s ({failed} closed by the service or refused while sending)")
    print(f"  /health beside them: {answered}/{args.tries} answered")
    print(f"  RSS before {mb(before)}, beside them {mb(held_rss)}, peak {mb(peak)}, "
          f"after {mb(after)}")
    print(f"  descriptors beside them {held_fds}, 5 s after the clients closed {fds_after}")
    print(f"  /health after they closed: {after_answered}/6 answered")


if __name__ == "__main__":
    main()
