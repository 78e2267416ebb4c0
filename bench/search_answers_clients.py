#!/usr/bin/env python3
"""Search clients and a transcript writer, for bench/search_answers_load.sh.

Usage: search_answers_clients.py PORT PID ROOT SESSION [--clients N] [--seconds S]
                                 [--route post|session] [--limit L]

Appends a user and an assistant line to ROOT/*/*.jsonl every 20 ms while N
clients (8) ask, one request at a time each, for S seconds (60): with
--route post, POST /api/search with a query that matches nothing or a few
words; with --route session, GET /api/sessions/SESSION/search?q=... with the
same queries. A request that gets no whole answer within the client limit
of L seconds (5) counts as unanswered, and its connection is closed and
opened again. Prints the requests, the answers by status, the unanswered,
and the descriptors and CLOSE-WAIT sockets of process PID before, at the end
and 10 s after the clients closed. Only 127.0.0.1 is spoken to.
"""
import argparse
import glob
import http.client
import json
import os
import threading
import time
import urllib.parse
import uuid

QUERIES = ("zzqxnothing", "nomatchwordxy", "qqvvnone", "phoenix render", "zzqx OR qqvv",
           "\"unbalanced", "xylophonezz", "kestrel lumen")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def descriptor_targets(pid):
    targets = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets[fd] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return targets


def close_wait(port):
    # State 08 is CLOSE_WAIT; local port in hex after the colon.
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "08" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        count += 1
        except FileNotFoundError:
            pass
    return count


def writer(root, stop, written):
    files = sorted(glob.glob(os.path.join(root, "*", "*.jsonl")))
    n = 0
    while not stop.is_set():
        for path in files:
            session = os.path.basename(path)[:-len(".jsonl")]
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
            base = {"sessionId": session, "cwd": "/home/bench/p", "timestamp": stamp,
                    "isSidechain": False, "userType": "external", "version": "2.1.39"}
            user = dict(base, type="user", uuid=str(uuid.uuid4()),
                        message={"role": "user", "content": f"build parser step {n}"})
            reply = dict(base, type="assistant", uuid=str(uuid.uuid4()),
                         message={"role": "assistant", "content": [
                             {"type": "text", "text": f"socket stream render reply {n}"}]})
            with open(path, "a") as f:
                f.write(json.dumps(user) + "\n" + json.dumps(reply) + "\n")
            n += 1
        written[0] = n
        stop.wait(0.02)


def client(port, route, session, limit, until, tally, lock, index):
    conn = None
    i = index
    while time.monotonic() < until:
        q = QUERIES[i % len(QUERIES)]
        i += 1
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
        try:
            if route == "post":
                body = json.dumps({"query": q})
                conn.request("POST", "/api/search", body, {"content-type": "application/json"})
            else:
                conn.request("GET", f"/api/sessions/{session}/search?"
                             + urllib.parse.urlencode({"q": q}))
            response = conn.getresponse()
            response.read()
            key = str(response.status)
            if response.getheader("connection", "").lower() == "close":
                conn.close()
                conn = None
        except (TimeoutError, OSError, http.client.HTTPException) as error:
            key = "unanswered" if isinstance(error, TimeoutError) else "failed"
            conn.close()
            conn = None
        with lock:
            tally[key] = tally.get(key, 0) + 1
    if conn is not None:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("pid", type=int)
    parser.add_argument("root")
    parser.add_argument("session")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--route", choices=("post", "session"), default="post")
    parser.add_argument("--limit", type=float, default=5)
    args = parser.parse_args()

    before = descriptors(args.pid)
    before_targets = descriptor_targets(args.pid)
    stop = threading.Event()
    written = [0]
    feeder = threading.Thread(target=writer, args=(args.root, stop, written), daemon=True)
    feeder.start()
    tally = {}
    lock = threading.Lock()
    until = time.monotonic() + args.seconds
    threads = [threading.Thread(target=client, args=(args.port, args.route, args.session,
                                                     args.limit, until, tally, lock, k))
               for k in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    end_fds, end_wait = descriptors(args.pid), close_wait(args.port)
    stop.set()
    feeder.join()
    time.sleep(10)
    after_fds, after_wait = descriptors(args.pid), close_wait(args.port)
    total = sum(tally.values())
    answers = " ".join(f"{k}={v}" for k, v in sorted(tally.items()) if k != "unanswered")
    print(f"route={args.route} clients={args.clients} seconds={args.seconds:g} "
          f"lines_written={2 * written[0]}")
    print(f"requests={total} {answers} unanswered={tally.get('unanswered', 0)}")
    print(f"descriptors before={before} end={end_fds} after_10s={after_fds}; "
          f"close_wait end={end_wait} after_10s={after_wait}")
    kinds = {}
    for fd, target in descriptor_targets(args.pid).items():
        if before_targets.get(fd) != target:
            kind = target.split(":")[0] if ":" in target else os.path.basename(target)
            kinds[kind] = kinds.get(kind, 0) + 1
    print("descriptors new after 10 s: "
          + (" ".join(f"{k}={v}" for k, v in sorted(kinds.items())) or "none"))


if __name__ == "__main__":
    main()
