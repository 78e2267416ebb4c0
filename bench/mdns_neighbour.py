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
  costly   datagrams of 740 PTR questions and 245 known answers (the
           service's own PTR last) at 80 a second, with one ordinary legacy
           query a second; the service's CPU seconds (PID) and the queries
           answered
  labels   datagrams of questions pointing at a 127-label name at 80 a
           second; the service's CPU seconds (PID)
  legacyflood  legacy queries at 300 a second from ADDRESS (the third
           argument) until SECONDS pass or SIGINT; how many went
  quflood  legacy queries at 300 a second from 10.77.0.2 (the browsers' own
           address) or, with "other", from 10.77.0.3, while six fresh
           python3-zeroconf browsers look for the service one after the
           other; how many found it and how soon
  authority SRV queries that carry an unrelated authority record, 50 a
           second; the multicast SRV answers a second
  direct   SRV queries sent to the service's address from port 5353 by a
           socket outside the group; how many were answered (by unicast)
"""
import json
import os
import select
import signal
import subprocess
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


def cpu_seconds(pid):
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def costly_packet():
    questions = name(TYPE) + struct.pack("!2H", 12, 1)
    questions += (struct.pack("!H", 0xC00C) + struct.pack("!2H", 12, 1)) * 739
    known = b""
    for i in range(245):
        label = b"Ormelk-bench" if i == 244 else bytes([97 + i // 26, 97 + i % 26])
        rdata = bytes([len(label)]) + label + struct.pack("!H", 0xC00C)
        known += struct.pack("!HHHIH", 0xC00C, 12, 1, 4500, len(rdata)) + rdata
    return struct.pack("!6H", 0, 0, 740, 245, 0, 0) + questions + known


def labels_packet():
    body = b"\x01a" * 127 + b"\0" + struct.pack("!2H", 12, 1)
    while 12 + len(body) + 6 <= 9000:
        body += struct.pack("!H", 0xC00C) + struct.pack("!2H", 12, 1)
    count = 1 + (len(body) - 259) // 6
    return struct.pack("!6H", 0, 0, count, 0, 0, 0) + body


def paced(seconds, per_second, send, between=None):
    """Calls send() per_second times a second for `seconds`; between(until)
    waits for the next one."""
    begin = time.monotonic()
    sent = 0
    while time.monotonic() - begin < seconds:
        send(sent)
        sent += 1
        until = begin + sent / per_second
        if between:
            between(until)
        else:
            time.sleep(max(0.0, until - time.monotonic()))
    return sent


def browse_once(timeout):
    from zeroconf import IPVersion, ServiceBrowser, Zeroconf
    import threading
    found = threading.Event()
    zc = Zeroconf(interfaces=[HERE], ip_version=IPVersion.V4Only)
    begin = time.monotonic()

    def changed(zeroconf, service_type, name, state_change):
        if name.startswith("Ormelk-bench."):
            found.set()

    try:
        ServiceBrowser(zc, TYPE, handlers=[changed])
        ok = found.wait(timeout)
        return time.monotonic() - begin if ok else None
    finally:
        zc.close()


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
    elif mode == "costly" or mode == "labels":
        pid = sys.argv[3]
        s = group_socket(join=False)
        resolver = group_socket(bind=(HERE, 0), join=False)
        packet = costly_packet() if mode == "costly" else labels_packet()
        asked, answered = [], set()

        def count(data, source):
            if len(data) >= 12 and data[2] & 0x80:
                answered.add(struct.unpack("!H", data[:2])[0])

        def send(n):
            s.sendto(packet, (GROUP, 5353))
            if n % 80 == 0:
                qid = 0x6000 + n // 80
                asked.append(qid)
                resolver.sendto(query("Ormelk-bench." + TYPE, 33, qid), (SERVICE, 5353))

        before = cpu_seconds(pid)
        sent = paced(seconds, 80, send, lambda until: drain(resolver, count, until - time.monotonic()))
        cpu = cpu_seconds(pid) - before
        drain(resolver, count, 2.0)
        result.update(packets=sent, bytes=len(packet), cpu_s=cpu, asked=len(asked),
                      answered=len([q for q in asked if q in answered]))
    elif mode == "quflood":
        other = len(sys.argv) > 3 and sys.argv[3] == "other"
        source = "10.77.0.3" if other else HERE
        result["mode"] = "quflood-other" if other else "quflood"
        # The flood runs in a process of its own, so the browsers' threads
        # cannot slow it down.
        flood = subprocess.Popen([sys.executable, __file__, "legacyflood", "600", source],
                                 stdout=subprocess.PIPE)
        time.sleep(1.0)
        times = [browse_once(5.0) for _ in range(6)]
        flood.send_signal(signal.SIGINT)
        flood_result = json.loads(flood.communicate()[0])
        result.update(flood_queries_per_s=flood_result["queries_per_s"])
        found = sorted(x for x in times if x is not None)
        result.update(source=source, browses=len(times), found=len(found),
                      within_0_9_s=len([x for x in found if x <= 0.9]),
                      median_s=found[len(found) // 2] if found else None,
                      max_s=found[-1] if found else None)
    elif mode == "legacyflood":
        flood = group_socket(bind=(sys.argv[3], 0), join=False)
        packet = query(TYPE, 12, 0x7777)
        begin, sent = time.monotonic(), 0
        try:
            while time.monotonic() - begin < seconds:
                flood.sendto(packet, (SERVICE, 5353))
                sent += 1
                drain(flood, lambda d, a: None, begin + sent / 300.0 - time.monotonic())
        except KeyboardInterrupt:
            pass
        result.update(queries=sent, queries_per_s=sent / (time.monotonic() - begin))
    elif mode == "authority":
        s = group_socket()
        full = "Ormelk-bench." + TYPE
        authority = name("other.local.") + struct.pack("!HHIH", 1, 0x8001, 120, 4) + bytes([10, 0, 0, 9])
        q = struct.pack("!6H", 0, 0, 1, 0, 1, 0) + name(full) + struct.pack("!2H", 33, 1) + authority
        answers = 0

        def count(data, source):
            nonlocal answers
            if source[0] == SERVICE and len(data) >= 12 and data[2] & 0x80 and \
                    name(full).lower() in data.lower():
                answers += 1

        paced(seconds, 50, lambda n: s.sendto(q, (GROUP, 5353)),
              lambda until: drain(s, count, until - time.monotonic()))
        drain(s, count, 1.0)
        result.update(answers=answers, answers_per_s=answers / seconds)
    elif mode == "direct":
        s = group_socket(join=False)
        s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL: only the groups it joined
        got = 0

        def count(data, source):
            nonlocal got
            if source[0] == SERVICE and len(data) >= 12 and data[2] & 0x80:
                got += 1

        for _ in range(10):
            s.sendto(query("Ormelk-bench." + TYPE, 33), (SERVICE, 5353))
            drain(s, count, 0.5)
        result.update(asked=10, unicast_answers=got)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
