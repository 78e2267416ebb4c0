#!/usr/bin/python3
"""The neighbour of bench/mdns_names.sh: claims on the service's names and
an address change, sent from the neighbour's namespace towards the service
at 10.77.0.1, with what the service did about them. Prints one JSON object.

Usage: mdns_names.py MODE HOST LOG SERVICE_NS
  claim      one packet claiming the instance's SRV and TXT: renames logged,
             milliseconds until the service announces its own SRV again
  conflicts  one packet of 60 conflicting SRV records in answer to a probe,
             then 10 s of 50 such packets a second: renames and log growth
  hostclaim  one cache-flush A record for HOST.local. with 10.77.0.99:
             milliseconds until the service announces its own A again
  address    10.77.0.5 added and 10.77.0.1 removed on the service's side:
             milliseconds until a python3-zeroconf peer holds only 10.77.0.5
  ipv6       AAAA records in a legacy ANY answer for HOST.local. (the service
             side has an IPv6 address), then probes and withdrawals within 7 s
             of a second IPv6 address being added
  claimloop  30 s of a cache-flush claim of HOST.local. after each
             announcement, beside legacy A queries (10/s) and fresh
             python3-zeroconf browsers: queries answered, time to browse
  twolinks   a second interface of the service on the same link comes up:
             view changes of a zeroconf peer, address drops of avahi-daemon
LOG is the service's log file, SERVICE_NS the service's namespace name.
"""
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

GROUP = "224.0.0.251"
SERVICE = "10.77.0.1"
HERE = "10.77.0.2"
INSTANCE = "Ormelk-bench._ormelk._tcp.local."


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(rname, rtype, ttl, rdata, flush=True):
    klass = 1 | (0x8000 if flush else 0)
    return name(rname) + struct.pack("!HHIH", rtype, klass, ttl, len(rdata)) + rdata


def response(records):
    return struct.pack("!6H", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def srv(owner, port=9999, target="evil.local."):
    return record(owner, 33, 120, struct.pack("!3H", 0, 0, port) + name(target))


def read_name(data, at):
    labels, jumped, end = [], False, at
    while True:
        n = data[at]
        if n == 0:
            at += 1
            break
        if n & 0xC0 == 0xC0:
            if not jumped:
                end = at + 2
            at = ((n & 0x3F) << 8) | data[at + 1]
            jumped = True
            continue
        labels.append(data[at + 1:at + 1 + n].decode("utf-8", "replace"))
        at += 1 + n
    return ".".join(labels).lower() + ".", (end if jumped else at)


def parse(data):
    """(is_response, questions, records): records as (name, type, flush, ttl, rdata at, data)."""
    try:
        _, flags, qd, an, ns, ar = struct.unpack("!6H", data[:12])
        at, questions, records = 12, [], []
        for _ in range(qd):
            qname, at = read_name(data, at)
            questions.append(qname)
            at += 4
        for _ in range(an + ns + ar):
            rname, at = read_name(data, at)
            rtype, klass, ttl, size = struct.unpack("!HHIH", data[at:at + 10])
            at += 10
            records.append((rname, rtype, bool(klass & 0x8000), ttl, at, data))
            at += size
        return bool(flags & 0x8000), questions, records
    except (IndexError, struct.error):
        return False, [], []


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("0.0.0.0", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton(HERE))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(HERE))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return s


def packets(s, seconds):
    """Yields (time, parsed) of the service's packets for `seconds`."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        if not select.select([s], [], [], left)[0]:
            continue
        data, source = s.recvfrom(9000)
        if source[0] == SERVICE:
            yield time.monotonic(), parse(data)


def log_size(path):
    with open(path, "rb") as f:
        text = f.read()
    return text.count(b"\n"), len(text), text.count(b"conflict")


def own_srv_announced(parsed):
    is_response, _, records = parsed
    for rname, rtype, flush, ttl, at, data in records:
        if is_response and rname == INSTANCE.lower() and rtype == 33 and ttl > 0:
            port = struct.unpack("!H", data[at + 4:at + 6])[0]
            if port == 19420:
                return True
    return False


def settle(s):
    """Waits for the first announcement, then for the announcing to end."""
    for _, parsed in packets(s, 30):
        if own_srv_announced(parsed):
            break
    for _ in packets(s, 4):
        pass


def claim(s, host, log):
    settle(s)
    before = log_size(log)
    txt = record(INSTANCE, 16, 4500, b"\x07evil=on")
    s.sendto(response([srv(INSTANCE), txt]), (GROUP, 5353))
    t0 = time.monotonic()
    again = None
    for t, parsed in packets(s, 5):
        if again is None and own_srv_announced(parsed):
            again = round((t - t0) * 1000)
    after = log_size(log)
    return {"renames": after[2] - before[2], "own_srv_again_ms": again}


def numbered(n):
    return INSTANCE if n == 1 else INSTANCE.replace("Ormelk-bench", "Ormelk-bench (%d)" % n)


def flood_from(first):
    return response([srv(numbered(n)) for n in range(first, first + 60)])


def logged_number(log):
    """The number of the name the service's log last moved it to, or None."""
    with open(log, "rb") as f:
        f.seek(max(0, os.path.getsize(log) - 4096))
        tail = f.read()
    at = tail.rfind(b"now Ormelk-bench (")
    if at < 0:
        return None
    return int(tail[at + 18:].split(b")")[0])


def conflicts(s, host, log):
    """Each packet claims the name the service is at (from its log or its
    probes) and the 59 after it."""
    settle(s)
    flood = flood_from(1)
    before = log_size(log)
    s.sendto(response([srv(INSTANCE)]), (GROUP, 5353))  # makes it probe
    for _, (is_response, questions, _) in packets(s, 5):
        if not is_response and INSTANCE.lower() in questions:
            s.sendto(flood, (GROUP, 5353))
            break
    for _ in packets(s, 2):
        pass
    one = log_size(log)
    current = 1
    end = time.monotonic() + 10
    sent = 0
    while time.monotonic() < end:
        s.sendto(flood_from(current), (GROUP, 5353))
        sent += 1
        for _, (is_response, questions, _) in packets(s, 0.02):
            if not is_response and questions and questions[0].startswith("ormelk-bench ("):
                current = int(questions[0].split("(")[1].split(")")[0])
        current = max(current, logged_number(log) or 1)
    for _ in packets(s, 1):
        pass
    after = log_size(log)
    return {"packet_bytes": len(flood), "renames_one_packet": one[2] - before[2],
            "flood_packets": sent, "log_lines_10s": after[0] - one[0],
            "log_bytes_10s": after[1] - one[1]}


def hostclaim(s, host, log):
    settle(s)
    fqdn = (host + ".local.").lower()
    s.sendto(response([record(fqdn, 1, 120, socket.inet_aton("10.77.0.99"))]), (GROUP, 5353))
    t0 = time.monotonic()
    for t, (is_response, _, records) in packets(s, 5):
        for rname, rtype, flush, ttl, at, data in records:
            if (is_response and rname == fqdn and rtype == 1 and ttl > 0 and flush and
                    data[at:at + 4] == socket.inet_aton(SERVICE)):
                return {"own_a_again_ms": round((t - t0) * 1000)}
    return {"own_a_again_ms": None}


def address(s, host, log, service_ns):
    watcher = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "..", "tests", "support",
                                          "mdns_browse.py"),
         "--addresses", host + ".local.", "200", HERE], stdout=subprocess.PIPE, text=True)
    try:
        def wait_for(wanted, within):
            end = time.monotonic() + within
            while time.monotonic() < end:
                if not select.select([watcher.stdout], [], [], end - time.monotonic())[0]:
                    break
                line = json.loads(watcher.stdout.readline() or "{}")
                if line.get("event") == "addresses" and line["addresses"] == wanted:
                    return True
            return False
        if not wait_for([SERVICE], 30):
            return {"only_new_address_ms": None, "error": "the old address never came"}
        ip = ["ip", "-n", service_ns, "addr"]
        subprocess.run(ip + ["add", "10.77.0.5/24", "dev", "veth0"], check=True)
        subprocess.run(ip + ["del", "10.77.0.1/24", "dev", "veth0"], check=True)
        t0 = time.monotonic()
        if wait_for(["10.77.0.5"], 150):
            return {"only_new_address_ms": round((time.monotonic() - t0) * 1000)}
        return {"only_new_address_ms": None}
    finally:
        watcher.kill()


def ipv6(s, host, log, service_ns):
    settle(s)
    fqdn = host + ".local."
    q = struct.pack("!6H", 0x6666, 0, 1, 0, 0, 0) + name(fqdn) + struct.pack("!2H", 255, 1)
    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r.bind((HERE, 0))
    r.sendto(q, (SERVICE, 5353))
    aaaa = None
    if select.select([r], [], [], 5)[0]:
        _, _, records = parse(r.recv(9000))
        aaaa = sum(1 for rec in records if rec[1] == 28)
    subprocess.run(["ip", "-n", service_ns, "addr", "add", "fd00:77::2/64", "dev", "veth0",
                    "nodad"], check=True)
    probes = goodbyes = 0
    for _, (is_response, questions, records) in packets(s, 7):
        if not is_response and INSTANCE.lower() in questions:
            probes += 1
        if is_response and any(rec[0] == INSTANCE.lower() and rec[3] == 0 for rec in records):
            goodbyes += 1
    return {"aaaa_answered": aaaa, "probes_after_ipv6_add": probes,
            "withdrawals_after_ipv6_add": goodbyes}


def browser(address=HERE):
    return subprocess.Popen(
        ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "..", "tests", "support",
                                          "mdns_browse.py"),
         "--once", "_ormelk._tcp.local.", "10", address], stdout=subprocess.PIPE, text=True)


def claimloop(s, host, log):
    """30 s of a neighbour that claims the host name (one cache-flush A record
    of 10.77.0.99) after each announcement of the service and never answers
    a probe, beside a one-shot resolver asking for the host's A ten times a
    second and a fresh python3-zeroconf browser every two seconds."""
    settle(s)
    fqdn = host.lower() + ".local."
    claim_packet = response([record(fqdn, 1, 120, socket.inet_aton("10.77.0.99"))])
    legacy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    legacy.bind((HERE, 0))
    before = log_size(log)
    s.sendto(claim_packet, (GROUP, 5353))
    claims, asked, answered, query_id = 1, 0, 0, 0
    outstanding = set()
    now = time.monotonic()
    end, next_query, next_browser = now + 30, now, now + 1
    current, ready_at, browse_s = None, None, []
    try:
        while now < end:
            wait = max(0.0, min(next_query, end) - now)
            sources = [s, legacy] + ([current.stdout] if current else [])
            readable = select.select(sources, [], [], wait)[0]
            now = time.monotonic()
            if s in readable:
                data, source = s.recvfrom(9000)
                an = struct.unpack("!H", data[6:8])[0] if len(data) >= 12 else 0
                is_response, questions, records = parse(data)
                if source[0] == SERVICE and own_srv_announced((is_response, questions,
                                                               records[:an])):
                    s.sendto(claim_packet, (GROUP, 5353))
                    claims += 1
            if legacy in readable:
                data = legacy.recv(9000)
                got = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else -1
                if got in outstanding:
                    outstanding.discard(got)
                    answered += 1
            if current and current.stdout in readable:
                line = json.loads(current.stdout.readline() or "{}")
                if line.get("event") == "ready":
                    ready_at = time.monotonic()
                elif line.get("event") == "added" and ready_at is not None:
                    browse_s.append(time.monotonic() - ready_at)
                    current.kill()
                    current.wait()
                    current, next_browser = None, now + 2
            if now >= next_query:
                query_id += 1
                outstanding.add(query_id)
                legacy.sendto(struct.pack("!6H", query_id, 0, 1, 0, 0, 0) + name(fqdn) +
                              struct.pack("!2H", 1, 1), (GROUP, 5353))
                asked += 1
                next_query += 0.1
            if current is None and now >= next_browser:
                current, ready_at = browser(), None
    finally:
        if current:
            current.kill()
    after = log_size(log)
    return {"claims_30s": claims, "renames": after[2] - before[2], "legacy_asked": asked,
            "legacy_answered": answered, "browses": len(browse_s),
            "browse_max_s": round(max(browse_s), 3) if browse_s else None,
            "browse_mean_s": round(sum(browse_s) / len(browse_s), 3) if browse_s else None}


def avahi_addresses(text, host):
    """The addresses of `host` in each br0 cache dump of an avahi-daemon."""
    dumps = []
    header = ";;; INTERFACE br0.IPv4 ;;;\n;;; CACHE DUMP FOLLOWS ;;;\n"
    for part in text.split(header)[1:]:
        held = set()
        for line in part.split("\n"):
            if line.startswith(";;;"):
                break
            if line.startswith(host + "\tIN\tA "):
                held.add(line.split()[3])
        dumps.append(held)
    return dumps


def twolinks(s, host, log, service_ns):
    """A second interface of the service's machine (veth2, 10.77.0.7/24) comes
    up on the same link: for 10 s, how often a long-lived python3-zeroconf
    peer's view of the host's addresses changes and what it ends with, and
    how often an avahi-daemon on the link drops one of them from its cache
    (sampled five times a second)."""
    fqdn = host + ".local."
    watcher = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "..", "tests", "support",
                                          "mdns_browse.py"),
         "--addresses", fqdn, "200", HERE], stdout=subprocess.PIPE, text=True)
    conf = log + ".avahi.conf"
    with open(conf, "w") as f:
        f.write("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=br0\nhost-name=peer\n"
                "enable-dbus=no\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                "publish-hinfo=no\npublish-workstation=no\n[reflector]\nenable-reflector=no\n")
    avahi_log = open(log + ".avahi", "w+")
    avahi = subprocess.Popen(
        ["unshare", "-m", "/bin/sh", "-c",
         "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f " +
         conf + " --no-drop-root --no-chroot --no-rlimits --no-proc-title"],
        stdout=avahi_log, stderr=avahi_log)
    views = []
    try:
        def read_views(until):
            while True:
                left = until - time.monotonic()
                if left <= 0 or not select.select([watcher.stdout], [], [], left)[0]:
                    return
                line = json.loads(watcher.stdout.readline() or "{}")
                if line.get("event") == "addresses":
                    views.append(line["addresses"])
        end = time.monotonic() + 30
        while time.monotonic() < end and (not views or views[-1] != [SERVICE]):
            read_views(time.monotonic() + 0.2)
        time.sleep(2)  # Avahi holds the first address too
        ip = ["ip", "-n", service_ns]
        subprocess.run(ip + ["addr", "add", "10.77.0.7/24", "dev", "veth2"], check=True)
        subprocess.run(ip + ["link", "set", "veth2", "up"], check=True)
        before = len(views)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            avahi.send_signal(10)  # SIGUSR1: the daemon dumps its cache
            read_views(time.monotonic() + 0.2)
        changed = views[before:]
        avahi_log.flush()
        avahi_log.seek(0)
        dumps = avahi_addresses(avahi_log.read(), fqdn.rstrip("."))
        drops = sum(1 for a, b in zip(dumps, dumps[1:]) if a - b)
        return {"zeroconf_view_changes_10s": len(changed),
                "zeroconf_final": ",".join(views[-1]) if views else "",
                "avahi_address_drops_10s": drops,
                "avahi_s_without_10.77.0.1": round(
                    0.2 * sum(1 for d in dumps[1:] if "10.77.0.1" not in d), 1)}
    finally:
        watcher.kill()
        avahi.terminate()
        avahi.wait()


def main():
    mode, host, log = sys.argv[1], sys.argv[2], sys.argv[3]
    service_ns = sys.argv[4] if len(sys.argv) > 4 else ""
    s = listener()
    if mode in ("address", "ipv6", "twolinks"):
        result = globals()[mode](s, host, log, service_ns)
    else:
        result = globals()[mode](s, host, log)
    result["mode"] = mode
    print(json.dumps(result))


if __name__ == "__main__":
    main()
