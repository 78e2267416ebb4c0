#!/usr/bin/env bash
# Load benchmark of two session routes on a database holding the generated
# history of the ingestion benchmark (scripts/gen_history.py): wrk on loopback
# against GET /api/sessions?limit=50 and GET /api/sessions/:id/messages?limit=200,
# beside GET /health of the same server as the reference. Prints requests/s,
# p99 latency and the ratio to /health.
#
#   bench/session_routes_load.sh [BUILD_DIR]
#
# BUILD_DIR holds a Release ormelk. Tunables: DURATION (10s), THREADS (2),
# CONNECTIONS (64), SESSIONS (320), MEGABYTES (320).
set -euo pipefail

build=${1:-build-bench}
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-64}
bin="$build/ormelk"
here=$(cd "$(dirname "$0")/.." && pwd)

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "session_load: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "session_load: $bin not built" >&2; exit 1; }

work=$(mktemp -d /tmp/session-load.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.dovra" "$work/watch"
python3 "$here/scripts/gen_history.py" "$work/history" --sessions "${SESSIONS:-320}" \
  --megabytes "${MEGABYTES:-320}" >/dev/null
cat >"$work/home/.dovra/config.toml" <<EOF
[server]
host = "127.0.0.1"
port = $port
mdns_enabled = false

[[watch]]
path = "$work/watch"
EOF
chmod 600 "$work/home/.dovra/config.toml"

env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
  HOME="$work/home" NO_COLOR=1 DOVRA_LOG=warn "$bin" -c "$work/home/.dovra/config.toml" \
  2>"$work/ormelk.log" &
pid=$!
for _ in $(seq 1 200); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done

# Folders moved into a watched root are offered whole: this ingests the history.
expected=$(find "$work/history" -mindepth 2 -maxdepth 2 -name '*.jsonl' | wc -l)
start=$(date +%s)
for dir in "$work/history"/*/; do mv "$dir" "$work/watch/"; done
# Wait until every session is stored, or until the count has not moved for
# 10 s (reports dropped by a full watcher queue are not offered again).
total=0
last=-1
still=0
while [ "$total" -lt "$expected" ] && [ "$still" -lt 10 ]; do
  sleep 1
  total=$(curl -fsS "http://127.0.0.1:$port/api/sessions?limit=1" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])')
  if [ "$total" = "$last" ]; then still=$((still + 1)); else still=0; fi
  last=$total
done
echo "ingested $total of $expected sessions in $(( $(date +%s) - start )) s"

session=$(curl -fsS "http://127.0.0.1:$port/api/sessions?limit=1" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["sessions"][0]["id"])')

measure() {  # url -> "rps p99_ms"
  wrk -t"$threads" -c"$connections" -d1s "$1" >/dev/null
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" |
    awk -v who=session_load -v fields="rps p99" -v strict=1 -f "$here/bench/wrk_summary.awk"
}

echo "wrk -t$threads -c$connections -d$duration on 127.0.0.1, $(nproc) hardware threads"
read -r ref_rps ref_p99 < <(measure "http://127.0.0.1:$port/health")
printf "GET %-45s %9.0f req/s p99 %8.3f ms (reference)\n" /health "$ref_rps" "$ref_p99"
for route in "/api/sessions?limit=50" "/api/sessions/$session/messages?limit=200"; do
  read -r rps p99 < <(measure "http://127.0.0.1:$port$route")
  awk -v r="$route" -v a="$rps" -v b="$p99" -v c="$ref_rps" 'BEGIN {
    printf "GET %-45s %9.0f req/s p99 %8.3f ms | ratio to /health %.3f\n", r, a, b, (c > 0 ? a / c : 0)
  }'
done
