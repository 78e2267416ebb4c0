#!/usr/bin/python3
"""The neighbour of bench/mdns_load.sh: hand-made mDNS traffic towards the
service at 10.77.0.1, sent from the neighbour's namespace, and what came
back. Prints one JSON object.

Usage: mdns_neighbour.py MODE SECONDS [PID]
  rate     PTR queries for _ormelk._tcp.local. at 50 a second; counts the
           multicast answers
  flood    the same queries as fast as they go
  offlink  legacy ANY queries for the instance from 10.88.0.2 (off the
           link), unicast and multicast; counts bytes in and out
  records  1,000,000 distinct A records (TTL 4500, 40 a packet) "from
           another host"; reads the service's RSS (PID) before and after
"""
import json
import select
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
SERVICE = "10.77.0.1"
HERE = "10.77.0.2"
OFF_LINK = "10.88.0.2"
TYPE = "_ormelk._tcp.local."


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def query(qname, qtype, qid=0):
    return struct.pack("!6H", qid, 0, 1, 0, 0, 0) + name(qname) + struct.pack("!2H", qtype, 1)


def records_packet(first, count):
    body = b""
    for n in range(first, first + count):
        body += name("h%d.local." % n) + struct.pack("!HHIH", 1, 0x8001, 4500, 4)
        body += bytes([10, 66, (n >> 8) & 255, n & 255])
    return struct.pack("!6H", 0, 0x8400, 0, count, 0, 0) + body


def group_socket(bind=("0.0.0.0", 5353), join=True, source=HERE):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(bind)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(HERE))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    if join:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP) + socket.inet_aton(HERE))
    s.setblocking(False)
    return s


def has_ptr_answer(data):
    if len(data) < 12:
        return False
    flags, ancount = struct.unpack("!H", data[2:4])[0], struct.unpack("!H", data[6:8])[0]
    return bool(flags & 0x8000) and ancount > 0 and name(TYPE) in data.lower()


def drain(s, counter, wait=0.0):
    """Counts what arrives until `wait` seconds have passed (0: what is there)."""
    until = time.monotonic() + wait
    while True:
        ready, _, _ = select.select([s], [], [], max(0.0, until - time.monotonic()))
        if not ready:
            return
        try:
            data, source = s.recvfrom(9000)
        except BlockingIOError:
            return
        counter(data, source)


def rss_kb(pid):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    mode, seconds = sys.argv[1], float(sys.argv[2])
    result = {"mode": mode}
    if mode in ("rate", "flood"):
        s = group_socket()
        packet = query(TYPE, 12)
        answers = sent = 0

        def count(data, source):
            nonlocal answers
            if source[0] == SERVICE and has_ptr_answer(data):
                answers += 1

        begin = time.monotonic()
        while time.monotonic() - begin < seconds:
            s.sendto(packet, (GROUP, 5353))
            sent += 1
            if mode == "rate":  # the next query is due 20 ms after the last one was
                drain(s, count, begin + sent * 0.02 - time.monotonic())
            else:
                drain(s, count)
        drain(s, count, 1.0)
        elapsed = time.monotonic() - begin
        result.update(queries=sent, answers=answers, queries_per_s=sent / elapsed,
                      answers_per_s=answers / elapsed)
    elif mode == "offlink":
        s = group_socket(bind=(OFF_LINK, 0), join=False)
        packet = query("Ormelk-bench." + TYPE, 255, 0x5151)
        bytes_in = bytes_out = answers = sent = 0

        def count(data, source):
            nonlocal bytes_out, answers
            bytes_out += len(data)
            answers += 1

        begin = time.monotonic()
        while time.monotonic() - begin < seconds:
            for target in (SERVICE, GROUP):
                s.sendto(packet, (target, 5353))
                sent += 1
                bytes_in += len(packet)
            drain(s, count)
        drain(s, count, 1.0)
        result.update(queries=sent, bytes_in=bytes_in, answers=answers, bytes_out=bytes_out)
    elif mode == "records":
        pid = sys.argv[3]
        s = group_socket(join=False)
        before = rss_kb(pid)
        total, per = 1000000, 40
        begin = time.monotonic()
        for first in range(0, total, per):
            s.sendto(records_packet(first, per), (GROUP, 5353))
            if first % (per * 100) == 0:
                time.sleep(0.04)  # pacing: about 2,500 packets a second
        time.sleep(2)  # the service reads what is still queued
        result.update(records=total, seconds=time.monotonic() - begin, rss_before_kb=before,
                      rss_after_kb=rss_kb(pid))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
