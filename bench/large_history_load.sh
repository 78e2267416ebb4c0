#!/usr/bin/env bash
# Import and read benchmark over a large generated history (scripts/gen_history.py,
# MEGABYTES, 1024 by default).
#
# Import: the history's project folders are moved into the watched folder of a
# running ormelk; the time runs from the move until every session is stored.
# Printed beside the raw-insert baseline of the same rows in the same run
# (bench_ingest --baseline-only: one prepared INSERT per row, one transaction,
# the service's schema and triggers): time, messages/s, the ratio of the two
# rates, peak RSS (VmHWM), the most threads seen, and the RSS once idle again.
#
# Reads: the same database, the server restarted on 1, 2 and 4 cores
# (taskset; wrk on cores of its own), wrk -c CONNECTIONS on GET
# /api/sessions?limit=50, /api/sessions/:id/messages?limit=200, /health and
# /api/sessions/:id/search?q=error (also with one client alone): req/s, p50
# and p99, and each route's rate against its own rate on 1 core. The service
# sizes its I/O threads by the cores it may run on, so 1, 2 and 4 cores are
# 1, 2 and 4 worker threads.
#
#   bench/large_history_load.sh [BUILD_DIR]
#
# BUILD_DIR holds a Release ormelk and bench/bench_ingest. Tunables: MEGABYTES
# (1024), SESSIONS (600), DURATION (10s), CONNECTIONS (64), SERVER_CORES
# ("2 2-3 2-5"), WRK_CORES (6-7), IMPORT_CORES (2-7), KEEP (a folder to keep
# the generated history in between runs), ROUTES (all, or session-search:
# only the in-session search, alone and under load, and no import baseline,
# so bench_ingest is not needed).
set -euo pipefail

build=${1:-build-bench}
megabytes=${MEGABYTES:-1024}
sessions=${SESSIONS:-600}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
server_cores=${SERVER_CORES:-"2 2-3 2-5"}
wrk_cores=${WRK_CORES:-6-7}
import_cores=${IMPORT_CORES:-2-7}
routes=${ROUTES:-all}
bin="$build/ormelk"
baseline="$build/bench/bench_ingest"
here=$(cd "$(dirname "$0")/.." && pwd)

for tool in wrk curl python3 sqlite3 taskset; do
  command -v "$tool" >/dev/null || { echo "large_history: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "large_history: $bin not built" >&2; exit 1; }
[ "$routes" = session-search ] || [ -x "$baseline" ] ||
  { echo "large_history: $baseline not built" >&2; exit 1; }

work=$(mktemp -d /tmp/large-history.XXXXXX)
pid=
sampler=
stop_server() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  pid=
}
# A kept history goes back to its folder however the run ends.
give_back() {
  [ -n "${KEEP:-}" ] || return 0
  for dir in "$work/watch"/*/; do [ -d "$dir" ] && mv "$dir" "$history/"; done
  return 0
}
cleanup() {
  [ -n "$sampler" ] && { kill "$sampler" 2>/dev/null || true; }
  stop_server
  give_back
  rm -rf "$work"
}
trap cleanup EXIT

history=${KEEP:-$work/history}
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

start_server() {  # cores
  env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
    HOME="$work/home" NO_COLOR=1 DOVRA_LOG=warn taskset -c "$1" "$bin" \
    -c "$work/home/.dovra/config.toml" 2>>"$work/ormelk.log" &
  pid=$!
  for _ in $(seq 1 400); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "large_history: the server did not start" >&2
  exit 1
}

stored_sessions() {
  sqlite3 "file:$db?mode=ro" "SELECT COUNT(*) FROM sessions" 2>/dev/null || echo 0
}

# ---- import ----
start_server "$import_cores"
# The most threads seen, sampled every 100 ms into a file.
(
  most=0
  while kill -0 "$pid" 2>/dev/null; do
    n=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${n:-0}" -gt "$most" ] && { most=$n; echo "$most" >"$work/threads"; }
    sleep 0.1
  done
) &
sampler=$!

# If KEEP is given the history is moved back afterwards.
t0=$(date +%s.%N)
for dir in "$history"/*/; do mv "$dir" "$work/watch/"; done
total=0
last=-1
still=0
# Until every session is stored, or the count has not moved for 30 s.
while [ "$total" -lt "$expected" ] && [ "$still" -lt 120 ]; do
  sleep 0.25
  total=$(stored_sessions)
  if [ "$total" = "$last" ]; then still=$((still + 1)); else still=0; fi
  last=$total
done
t1=$(date +%s.%N)
messages=$(sqlite3 "file:$db?mode=ro" "SELECT COUNT(*) FROM session_messages")
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
sleep 5
idle_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
threads_idle=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=
most_threads=$(cat "$work/threads" 2>/dev/null || echo 0)

# The baseline reads the transcripts from the watched folder where they now are.
base_rows=0 base_s=0 base_rate=0
if [ "$routes" != session-search ]; then
  read -r _ _ base_rows _ base_s _ base_rate < <(taskset -c "$import_cores" "$baseline" --baseline-only "$work/watch")
fi

awk -v t0="$t0" -v t1="$t1" -v n="$messages" -v s="$total" -v e="$expected" -v b="$bytes" \
  -v pk="$peak_kb" -v ik="$idle_kb" -v th="$most_threads" -v ti="$threads_idle" \
  -v br="$base_rows" -v bs="$base_s" -v brate="$base_rate" 'BEGIN {
  t = t1 - t0
  printf "history: %d session transcripts, %.1f MB, %d messages stored (%d of %d sessions)\n", e, b / 1e6, n, s, e
  printf "import: %.2f s, %.1f MB/s, %.0f messages/s\n", t, b / 1e6 / t, n / t
  printf "import: peak RSS %.1f MB, most threads %d; idle after 5 s: RSS %.1f MB, %d threads\n", pk / 1024, th, ik / 1024, ti
  if (brate > 0) {
    printf "baseline (raw inserts, same rows): %d rows in %.2f s, %.0f rows/s\n", br, bs, brate
    printf "ratio import messages/s / baseline rows/s: %.3f\n", n / t / brate
  }
}'
stop_server

# ---- reads ----
session=$(sqlite3 "file:$db?mode=ro" \
  "SELECT id FROM sessions WHERE is_hidden = 0 ORDER BY created_at DESC LIMIT 1")

measure() {  # url [clients] -> "rps p50_ms p99_ms"
  local clients=${2:-$connections}
  local threads=$((clients < 2 ? clients : 2))
  taskset -c "$wrk_cores" wrk -t"$threads" -c"$clients" -d1s "$1" >/dev/null
  taskset -c "$wrk_cores" wrk -t"$threads" -c"$clients" -d"$duration" --timeout 120s --latency "$1" |
    awk -v who=large_history -v fields="rps p50 p99" -v strict=1 -v strict_errors=1 -f "$here/bench/wrk_summary.awk"
}

echo "reads: wrk -t2 -c$connections -d$duration on cores $wrk_cores, server on cores: $server_cores"
declare -A first
for cores in $server_cores; do
  start_server "$cores"
  n=$(taskset -c "$cores" nproc)
  # The in-session search is measured alone (one client) and under load.
  runs=("/api/sessions/$session/search?q=error 1" "/api/sessions/$session/search?q=error $connections")
  if [ "$routes" != session-search ]; then
    runs=("/api/sessions?limit=50 $connections" "/api/sessions/$session/messages?limit=200 $connections"
      "/health $connections" "${runs[@]}")
  fi
  for run in "${runs[@]}"; do
    read -r route clients <<<"$run"
    read -r rps p50 p99 < <(measure "http://127.0.0.1:$port$route" "$clients")
    name="${route/$session/:id} c$clients"
    [ -z "${first[$name]:-}" ] && first[$name]=$rps
    awk -v c="$n" -v r="$name" -v a="$rps" -v p="$p50" -v q="$p99" -v f="${first[$name]}" 'BEGIN {
      printf "%d core(s) GET %-44s %9.0f req/s p50 %8.3f ms p99 %8.3f ms | x%.2f of 1 core\n", c, r, a, p, q, (f > 0 ? a / f : 0)
    }'
  done
  stop_server
done

