#!/usr/bin/env bash
# The session list under load right after a large import, while the service
# settles and gives back what the import used: a generated history
# (scripts/gen_history.py, MEGABYTES, 315 by default) is moved into the
# watched folder of a running ormelk, and the moment every session and
# message is stored (no message added for half a second) wrk -c CONNECTIONS
# starts on GET /api/sessions?limit=50 for DURATION (long enough to span the
# two quiet seconds after the last file event and what follows them). The same load once the service has been idle for SETTLE seconds is
# the reference. Prints the import time, both runs' req/s, p50, p99 and
# slowest answer, the ratio of the two p99, the peak RSS (VmHWM) and the
# RSS once idle after the import.
#
#   bench/import_settle_load.sh [BUILD_DIR]
#
# BUILD_DIR holds a Release ormelk. Tunables: MEGABYTES (315), SESSIONS
# (320), DURATION (8s), CONNECTIONS (64), SETTLE (10), SERVER_CORES (0-3),
# WRK_CORES (4-5), KEEP (a folder to keep the generated history in between
# runs).
set -euo pipefail

build=${1:-build-bench}
megabytes=${MEGABYTES:-315}
sessions=${SESSIONS:-320}
duration=${DURATION:-8s}
connections=${CONNECTIONS:-64}
settle=${SETTLE:-10}
server_cores=${SERVER_CORES:-0-3}
wrk_cores=${WRK_CORES:-4-5}
bin="$build/ormelk"
here=$(cd "$(dirname "$0")/.." && pwd)

for tool in wrk curl python3 sqlite3 taskset; do
  command -v "$tool" >/dev/null || { echo "import_settle: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "import_settle: $bin not built" >&2; exit 1; }

work=$(mktemp -d /tmp/import-settle.XXXXXX)
pid=
history=${KEEP:-$work/history}
# A kept history goes back to its folder however the run ends.
give_back() {
  [ -n "${KEEP:-}" ] || return 0
  for dir in "$work/watch"/*/; do [ -d "$dir" ] && mv "$dir" "$history/"; done
  return 0
}
cleanup() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  give_back
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -d "$history" ]; then
  python3 "$here/scripts/gen_history.py" "$history" --sessions "$sessions" \
    --megabytes "$megabytes" >/dev/null
fi
expected=$(find "$history" -mindepth 2 -maxdepth 2 -name '*.jsonl' | wc -l)
bytes=$(find "$history" -mindepth 2 -maxdepth 2 -name '*.jsonl' -printf '%s\n' |
  awk '{ s += $1 } END { print s }')

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.dovra" "$work/watch"
cat >"$work/home/.dovra/config.toml" <<EOF
[server]
host = "127.0.0.1"
port = $port
mdns_enabled = false

[[watch]]
path = "$work/watch"
EOF
chmod 600 "$work/home/.dovra/config.toml"
db="$work/home/.dovra/dovra.db"

env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
  HOME="$work/home" NO_COLOR=1 DOVRA_LOG=warn taskset -c "$server_cores" "$bin" \
  -c "$work/home/.dovra/config.toml" 2>"$work/ormelk.log" &
pid=$!
for _ in $(seq 1 400); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done

stored_sessions() {
  sqlite3 "file:$db?mode=ro" "SELECT COUNT(*) FROM sessions" 2>/dev/null || echo 0
}
last_message() {
  sqlite3 "file:$db?mode=ro" "SELECT COALESCE(MAX(rowid), 0) FROM session_messages" 2>/dev/null ||
    echo 0
}
measure() {  # -> "rps p50_ms p99_ms max_ms"
  taskset -c "$wrk_cores" wrk -t2 -c"$connections" -d"$duration" --timeout 30s --latency \
    "http://127.0.0.1:$port/api/sessions?limit=50" |
    awk -v who=import_settle -v fields="rps p50 p99 max" -v strict=1 -v strict_errors=1 \
      -f "$here/bench/wrk_summary.awk"
}

t0=$(date +%s.%N)
for dir in "$history"/*/; do mv "$dir" "$work/watch/"; done
total=0
last=-1
still=0
# Until every session is stored, or the count has not moved for 30 s.
while [ "$total" -lt "$expected" ] && [ "$still" -lt 300 ]; do
  sleep 0.1
  total=$(stored_sessions)
  if [ "$total" = "$last" ]; then still=$((still + 1)); else still=0; fi
  last=$total
done
# Every session has its row before its last messages are written: the import
# has ended once no message has been added for half a second.
last=-1
still=0
while [ "$still" -lt 5 ]; do
  sleep 0.1
  now=$(last_message)
  if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
  last=$now
done
t1=$(date +%s.%N)
read -r now_rps now_p50 now_p99 now_max < <(measure)
sleep "$settle"
idle_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
read -r ref_rps ref_p50 ref_p99 ref_max < <(measure)

echo "server on cores $server_cores, wrk -t2 -c$connections -d$duration on cores $wrk_cores," \
  "$(nproc) hardware threads"
awk -v e="$expected" -v s="$total" -v b="$bytes" -v t0="$t0" -v t1="$t1" 'BEGIN {
  printf "import: %d of %d sessions, %.1f MB in %.2f s\n", s, e, b / 1e6, t1 - t0
}'
row() {  # name rps p50 p99 max
  printf "%-26s %9.0f req/s p50 %8.3f ms p99 %8.3f ms max %8.3f ms\n" "$@"
}
row "right after the import" "$now_rps" "$now_p50" "$now_p99" "$now_max"
row "idle ${settle} s later" "$ref_rps" "$ref_p50" "$ref_p99" "$ref_max"
awk -v a="$now_p99" -v b="$ref_p99" -v pk="$peak_kb" -v ik="$idle_kb" -v s="$settle" 'BEGIN {
  printf "p99 right after / p99 later: %.2f\n", (b > 0 ? a / b : 0)
  printf "RSS: peak %.1f MB, idle %d s after the import %.1f MB\n", pk / 1024, s, ik / 1024
}'
