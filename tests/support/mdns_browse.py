#!/usr/bin/python3
"""Browses one DNS-SD service type and prints what it sees.

Usage: mdns_browse.py [--once] TYPE SECONDS [ADDRESS]
       mdns_browse.py --types SECONDS [ADDRESS]
       mdns_browse.py --addresses HOST SECONDS [ADDRESS]

ADDRESS is the interface address to browse on (127.0.0.1 when not given).
With --once the browser asks its first question (with the unicast-response
bit) and asks again only after a minute, so what it finds within less than
that was the answer to its first query.
With --types it lists the service types on the network instead (RFC 6763
section 9) and prints {"event": "types", "types": [...]} once.

With --addresses it only listens, and prints {"event": "addresses",
"addresses": [...]} each time the IPv4 addresses its cache holds for HOST
change (expired ones left out), as a resolver asking it would get them.

Prints one JSON object per line and flushes it at once:
  {"event": "ready"}                                   browsing has begun
  {"event": "added", "name": ..., "port": ..., "server": ..., "txt": [...]}
  {"event": "removed", "name": ...}                    goodbye seen
"txt" lists the TXT strings in record order. Ends after SECONDS.
"""
import json
import socket
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf, ZeroconfServiceTypes
from zeroconf._utils.time import current_time_millis


_emit_lock = threading.Lock()


def emit(**fields):
    # One write per line under a lock: the browser's thread and the main
    # thread both print, and print() writes the text and its newline apart.
    line = json.dumps(fields) + "\n"
    with _emit_lock:
        sys.stdout.write(line)
        sys.stdout.flush()


def txt_strings(raw):
    out, i = [], 0
    while raw and i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def watch_addresses(host, seconds, address):
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    emit(event="ready")
    last = None
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            now = current_time_millis()
            held = sorted(socket.inet_ntoa(r.address)
                          for r in zc.cache.get_all_by_details(host, 1, 1)
                          if not r.is_expired(now))
            if held != last:
                emit(event="addresses", addresses=held)
                last = held
            time.sleep(0.05)
    finally:
        zc.close()


def main():
    if sys.argv[1] == "--addresses":
        watch_addresses(sys.argv[2], float(sys.argv[3]),
                        sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1")
        return
    args = sys.argv[1:]
    once = "--once" in args
    if once:
        args.remove("--once")
    service_type, seconds = args[0], float(args[1])
    address = args[2] if len(args) > 2 else "127.0.0.1"
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    if service_type == "--types":
        try:
            emit(event="types", types=sorted(ZeroconfServiceTypes.find(zc=zc, timeout=seconds)))
        finally:
            zc.close()
        return

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if info is None:
                emit(event="added", name=name, port=None, server=None, txt=[])
            else:
                emit(event="added", name=name, port=info.port, server=info.server,
                     txt=txt_strings(info.text))
        elif state_change is ServiceStateChange.Removed:
            emit(event="removed", name=name)

    if once:
        ServiceBrowser(zc, service_type, handlers=[changed], delay=60000)
    else:
        ServiceBrowser(zc, service_type, handlers=[changed])
    emit(event="ready")
    try:
        time.sleep(seconds)
    finally:
        zc.close()


if __name__ == "__main__":
    main()
