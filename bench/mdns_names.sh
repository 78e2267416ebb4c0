#!/usr/bin/env bash
# What a neighbour's claims and an address change do to the mDNS
# announcement (bench/mdns_names.py): renames after a claim of SRV and TXT,
# renames and log growth under conflicting records, the time to defend the
# host's address and to leave peers with only the new address after a
# change, AAAA records without IPv6, the start-up log line on a machine
# with loopback only, legacy queries and fresh browsers beside a claim after
# each announcement, and what peers see of the host's addresses when a
# second interface on the same link comes up. Each mode runs a fresh service (host 0.0.0.0,
# mdns_enabled) in a network namespace joined by a veth pair to a
# neighbour's; nothing leaves them. Run as root.
#
# Usage: bench/mdns_names.sh BINARY [BASELINE_BINARY]
# MDNS_NAMES_MODES picks modes (default: all, as listed in mdns_names.py).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
host=$($python -c 'import socket; print(socket.gethostname().split(".")[0])')

cleanup() {
  [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null
  ip netns del "$ns-s" 2>/dev/null
  ip netns del "$ns-n" 2>/dev/null
  rm -rf "$home"
  pid=
}

# One mode against a fresh service; runs in a subshell of its own.
run_mode() {
  label=$1 binary=$2 mode=$3
  ns=ormelk-names-$$-$label-$mode
  home=$(mktemp -d)
  trap cleanup EXIT
  ip netns add "$ns-s"
  ip netns add "$ns-n"
  ip -n "$ns-s" link set lo up
  mkdir -p "$home/.dovra"
  printf '[server]\nport = 19420\nhost = "0.0.0.0"\nmdns_enabled = true\ninstance_name = "Ormelk-bench"\n' \
    >"$home/.dovra/config.toml"
  if [ "$mode" != loopback ]; then
    ip -n "$ns-s" link add veth0 type veth peer name veth1 netns "$ns-n"
    ip -n "$ns-s" addr add 10.77.0.1/24 dev veth0
    ip -n "$ns-n" addr add 10.77.0.2/24 dev veth1
    ip -n "$ns-s" link set veth0 up
    ip -n "$ns-n" link set veth1 up
    ip netns exec "$ns-s" sysctl -qw net.ipv4.conf.veth0.promote_secondaries=1
    [ "$mode" = ipv6 ] && ip -n "$ns-s" addr add fd00:77::1/64 dev veth0 nodad
    if [ "$mode" = twolinks ]; then
      # A second interface of the service (veth2, left down) on the same
      # link: the neighbour's side is a bridge over veth1 and veth3.
      ip -n "$ns-n" link add br0 type bridge
      ip -n "$ns-n" addr flush dev veth1
      ip -n "$ns-n" link set veth1 master br0
      ip -n "$ns-n" addr add 10.77.0.2/24 dev br0
      ip -n "$ns-n" link set br0 up
      ip -n "$ns-s" link add veth2 type veth peer name veth3 netns "$ns-n"
      ip -n "$ns-n" link set veth3 master br0
      ip -n "$ns-n" link set veth3 up
      for key in all default veth0 veth2; do
        ip netns exec "$ns-s" sysctl -qw "net.ipv4.conf.$key.rp_filter=0"
      done
    fi
  fi
  HOME=$home NO_COLOR=1 ip netns exec "$ns-s" "$binary" >"$home/log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    grep -q "mDNS service registered" "$home/log" && break
    sleep 0.1
  done
  if [ "$mode" = loopback ]; then
    sleep 1
    enabled=$(grep -c "discovery enabled on local network" "$home/log")
    echo "$label {\"mode\": \"loopback\", \"enabled_lines\": $enabled}"
  else
    echo "$label $(ip netns exec "$ns-n" "$python" "$here/mdns_names.py" "$mode" "$host" "$home/log" "$ns-s")"
  fi
  kill -INT "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  wait "$pid" 2>/dev/null
  return 0
}

results=$(mktemp)
for mode in ${MDNS_NAMES_MODES:-claim conflicts hostclaim address ipv6 loopback claimloop twolinks}; do
  (run_mode after "$1" "$mode") | tee -a "$results"
  if [ $# -ge 2 ]; then (run_mode before "$2" "$mode") | tee -a "$results"; fi
done

"$python" - "$results" <<'EOF'
import json, sys
rows = {}
for line in open(sys.argv[1]):
    label, data = line.split(" ", 1)
    d = json.loads(data)
    rows.setdefault(d.pop("mode"), {})[label] = d
for mode, by_label in rows.items():
    for key in sorted(by_label.get("after", by_label.get("before", {}))):
        after = by_label.get("after", {}).get(key)
        before = by_label.get("before", {}).get(key)
        print("%-10s %-28s after %10s   before %10s" % (mode, key, after, before))
EOF
rm -f "$results"
