#!/usr/bin/env python3
"""Clients that hold the service's connections while sending nothing useful,
with GET /health tried beside them. Driven by bench/slow_clients_load.sh,
which starts the service; each scenario prints one line.

    slow_clients_load.py PORT PID SCENARIO...

Scenarios:
  health     GET /health alone, for the figures beside a load.
  trickle    CONNECTIONS connections that each send a whole POST header and
             then one body byte every GAP seconds (one the service closes
             comes back after RECONNECT_DELAY seconds),
             with GET /health tried every PROBE_EVERY seconds for DURATION.

A new scenario is a function taking the port and the service's pid, added to
SCENARIOS; rss_mb() gives the service's resident size.
"""

import os
import resource
import selectors
import socket
import statistics
import sys
import threading
import time

from health_probe import health_once

CONNECTIONS = int(os.environ.get("CONNECTIONS", "1100"))
GAP = float(os.environ.get("GAP", "3"))
DURATION = float(os.environ.get("DURATION", "20"))
PROBE_EVERY = float(os.environ.get("PROBE_EVERY", "0.25"))
PROBE_TIMEOUT = float(os.environ.get("PROBE_TIMEOUT", "2"))
TARGET = os.environ.get("TARGET", "/api/memories/search")
RECONNECT_DELAY = float(os.environ.get("RECONNECT_DELAY", "0.1"))


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def summary(label, times, tries):
    ok = [t * 1000 for t in times if t is not None]
    if not ok:
        return f"{label}: 0/{tries} answered"
    ok.sort()
    p99 = ok[min(len(ok) - 1, int(len(ok) * 0.99))]
    return (f"{label}: {len(ok)}/{tries} answered, p50 {statistics.median(ok):.2f} ms,"
            f" p99 {p99:.2f} ms, max {ok[-1]:.2f} ms")


def probe(port, seconds, every):
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        times.append(health_once(port, PROBE_TIMEOUT))
        time.sleep(every)
    return times


def scenario_health(port, pid):
    times = probe(port, min(DURATION, 5), PROBE_EVERY)
    print(summary("GET /health alone", times, len(times)), flush=True)


class Trickler:
    """The trickling connections, on one selector in a thread of their own."""

    def __init__(self, port):
        self.port = port
        self.head = (f"POST {TARGET} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{").encode()
        self.selector = selectors.DefaultSelector()
        self.next_byte = {}  # socket -> when its next byte is due
        self.opened = 0
        self.closed = 0  # by the service, before the body was done
        self.reopen = []  # when each closed connection comes back
        self.stop = threading.Event()

    def open_one(self):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", self.port))
            self.selector.register(s, selectors.EVENT_WRITE)
            self.next_byte[s] = None  # the header is sent once connected
            self.opened += 1
        except OSError:
            s.close()

    def drop(self, s):
        self.selector.unregister(s)
        del self.next_byte[s]
        s.close()

    def run(self):
        for _ in range(CONNECTIONS):
            self.open_one()
        while not self.stop.is_set():
            now = time.monotonic()
            for key, events in self.selector.select(timeout=0.05):
                s = key.fileobj
                if events & selectors.EVENT_WRITE and self.next_byte[s] is None:
                    try:
                        s.send(self.head)
                        self.next_byte[s] = now + GAP
                        self.selector.modify(s, selectors.EVENT_READ)
                    except OSError:
                        self.closed += 1
                        self.drop(s)
                        self.reopen.append(now + RECONNECT_DELAY)
                    continue
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:  # closed (or reset) by the service: come back
                    self.closed += 1
                    self.drop(s)
                    self.reopen.append(now + RECONNECT_DELAY)
            while self.reopen and self.reopen[0] <= now:
                self.reopen.pop(0)
                self.open_one()
            for s, due in list(self.next_byte.items()):
                if due is not None and due <= now:
                    try:
                        s.send(b" ")
                        self.next_byte[s] = now + GAP
                    except OSError:
                        pass  # seen as closed by the next read
        for s in list(self.next_byte):
            self.drop(s)


def scenario_trickle(port, pid):
    trickler = Trickler(port)
    thread = threading.Thread(target=trickler.run)
    thread.start()
    time.sleep(2)  # every connection sent its header
    times = probe(port, DURATION, PROBE_EVERY)
    rss = rss_mb(pid)
    closed = trickler.closed
    trickler.stop.set()
    thread.join()
    print(summary(f"GET /health beside {CONNECTIONS} trickling connections", times, len(times)) +
          f" | trickling connections closed by the service {closed}, service RSS {rss:.0f} MB",
          flush=True)


SCENARIOS = {"health": scenario_health, "trickle": scenario_trickle}


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = CONNECTIONS + 256
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            sys.exit(f"slow_clients_load: needs {want} descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    for name in sys.argv[3:]:
        SCENARIOS[name](port, pid)


if __name__ == "__main__":
    main()
