#!/usr/bin/env bash
# What a hostile neighbour on the LAN costs the mDNS announcement: answers a
# second under 50 queries a second and under a flood, bytes in and out for
# legacy queries from off the link, the service's CPU under costly valid
# datagrams, fresh browsers under a flood of legacy queries, the answer rate
# for queries with an authority section, direct queries from port 5353, and
# the service's RSS after a million distinct records "from another host". Runs the service (host 0.0.0.0,
# mdns_enabled) in a network namespace of its own joined by a veth pair to a
# neighbour's (bench/mdns_neighbour.py); nothing leaves the two. Run as root.
#
# Usage: bench/mdns_load.sh BINARY [BASELINE_BINARY]
# With a baseline (the same service built from an older commit) each figure
# is printed for both, with the ratio.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
seconds=${MDNS_LOAD_SECONDS:-10}

cleanup() {
  [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null
  ip netns del "$ns-s" 2>/dev/null
  ip netns del "$ns-n" 2>/dev/null
  rm -rf "$home"
  pid=
}

# Runs in a subshell of its own: its variables and trap end with it.
run_one() {
  label=$1 binary=$2
  ns=ormelk-bench-$$-$label
  home=$(mktemp -d)
  trap cleanup EXIT
  ip netns add "$ns-s"
  ip netns add "$ns-n"
  ip -n "$ns-s" link add veth0 type veth peer name veth1 netns "$ns-n"
  ip -n "$ns-s" addr add 10.77.0.1/24 dev veth0
  ip -n "$ns-n" addr add 10.77.0.2/24 dev veth1
  ip -n "$ns-n" addr add 10.77.0.3/24 dev veth1
  ip -n "$ns-n" addr add 10.88.0.2/32 dev veth1
  ip -n "$ns-s" link set veth0 up
  ip -n "$ns-n" link set veth1 up
  ip -n "$ns-s" link set lo up
  ip -n "$ns-s" route add 10.88.0.0/24 via 10.77.0.2

  mkdir -p "$home/.dovra"
  printf '[server]\nport = 19420\nhost = "0.0.0.0"\nmdns_enabled = true\ninstance_name = "Ormelk-bench"\n' \
    >"$home/.dovra/config.toml"
  HOME=$home NO_COLOR=1 ip netns exec "$ns-s" "$binary" >"$home/log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    grep -q "mDNS service registered" "$home/log" && break
    sleep 0.1
  done
  sleep 4 # probes and announcements are over
  for mode in rate flood offlink authority direct; do
    echo "$label $(ip netns exec "$ns-n" "$python" "$here/mdns_neighbour.py" "$mode" "$seconds")"
  done
  for mode in costly labels; do
    echo "$label $(ip netns exec "$ns-n" "$python" "$here/mdns_neighbour.py" "$mode" "$seconds" "$pid")"
  done
  for source in own other; do
    echo "$label $(ip netns exec "$ns-n" "$python" "$here/mdns_neighbour.py" quflood 0 "$source")"
  done
  echo "$label $(ip netns exec "$ns-n" "$python" "$here/mdns_neighbour.py" records 0 "$pid")"
  kill -INT "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

results=$(mktemp)
(run_one after "$1") | tee -a "$results"
if [ $# -ge 2 ]; then (run_one before "$2") | tee -a "$results"; fi

"$python" - "$results" <<'EOF'
import json, sys
rows = {}
for line in open(sys.argv[1]):
    label, data = line.split(" ", 1)
    d = json.loads(data)
    rows.setdefault(d["mode"], {})[label] = d
figures = [("rate", "answers_per_s", "answers/s at 50 queries/s"),
           ("flood", "answers_per_s", "answers/s under a flood"),
           ("flood", "queries_per_s", "flood queries/s sent"),
           ("offlink", "bytes_in", "off-link legacy bytes in"),
           ("offlink", "bytes_out", "off-link legacy bytes out"),
           ("authority", "answers_per_s", "answers/s, unrelated authority"),
           ("direct", "unicast_answers", "direct queries (of 10) unicast"),
           ("costly", "cpu_s", "CPU s, 740 q + 245 known, 80/s"),
           ("costly", "answered", "ordinary queries answered (of 10)"),
           ("labels", "cpu_s", "CPU s, 127-label names, 80/s"),
           ("quflood", "within_0_9_s", "browses within 0.9 s, own (of 6)"),
           ("quflood", "max_s", "slowest browse s, flood own addr"),
           ("quflood", "flood_queries_per_s", "legacy flood queries/s sent"),
           ("quflood-other", "within_0_9_s", "browses within 0.9 s, other (of 6)"),
           ("quflood-other", "max_s", "slowest browse s, flood other"),
           ("records", "rss_before_kb", "RSS before the records (kB)"),
           ("records", "rss_after_kb", "RSS after 1,000,000 records (kB)")]
for mode, key, text in figures:
    after = rows.get(mode, {}).get("after", {}).get(key)
    before = rows.get(mode, {}).get("before", {}).get(key)
    if after is None:
        after = float("nan")
    line = "%-34s after %12.2f" % (text, after)
    if before is not None:
        ratio = after / before if before else float("nan")
        line += "   before %12.2f   ratio %.3f" % (before, ratio)
    print(line)
EOF
rm -f "$results"
