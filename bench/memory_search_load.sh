#!/usr/bin/env bash
# The search figures in one run, each beside its baseline measured in the
# same run.
#
# Memory search, over HTTP: bench_memory_search --prepare writes MEMORIES
# memories (4-word titles, 20-word contents from the words w0..w1999) with
# random 384-dimension vectors into a fresh HOME, puts the generated tiny
# sentence model (hidden size 384) in its hub cache, and measures the two
# baselines: a plain single-thread C scan of the same float vectors held in
# one array (dot products + top 60), and the route's full-text statement in
# the sqlite3 shell. Then ormelk runs with that HOME on SERVER_CORES, and wrk
# (on WRK_CORES) sends POST /api/memories/search {"query": "w<random>",
# "project_id": "p"} with 1 and with 16 connections: req/s, p50, p99, and the
# ratio p50 / scan p50. During the 16-connection run a PATCH
# /api/memories/:id ({"is_validated": ...}, which leaves the vectors as they
# are) goes out every 0.5 s: its p50 and worst. Last, one query of 1,000
# words w1 w2 ... (each becomes a prefix term): status and time.
#
# In-session search: bench/large_history_load.sh on a generated history of
# HISTORY_MB megabytes with ROUTES=session-search, the server on
# HISTORY_CORES: GET /api/sessions/:id/search?q=error with 1 and with 64
# connections, p50 and p99 and their ratio. HISTORY_MB=0 skips it.
#
#   bench/memory_search_load.sh [BUILD_DIR]
#
# BUILD_DIR (build-bench) holds a Release ormelk and bench/bench_memory_search
# (-DORMELK_BUILD_BENCH=ON). Tunables: MEMORIES (100000), DURATION (10s),
# SERVER_CORES (2-5), WRK_CORES (6-7), HISTORY_MB (500), HISTORY_CORES (2-5),
# KEEP (a folder to keep the generated history in between runs), SERVER_ENV
# (extra NAME=value words for the memory-search server, for example
# OPENBLAS_NUM_THREADS=1).
set -euo pipefail

build=${1:-build-bench}
memories=${MEMORIES:-100000}
duration=${DURATION:-10s}
server_cores=${SERVER_CORES:-2-5}
wrk_cores=${WRK_CORES:-6-7}
history_mb=${HISTORY_MB:-500}
history_cores=${HISTORY_CORES:-2-5}
read -r -a server_env <<<"${SERVER_ENV:-}"
bin="$build/ormelk"
prepare="$build/bench/bench_memory_search"
here=$(cd "$(dirname "$0")/.." && pwd)

for tool in wrk curl python3 sqlite3 taskset; do
  command -v "$tool" >/dev/null || { echo "memory_search_load: $tool is missing" >&2; exit 1; }
done
for b in "$bin" "$prepare"; do
  [ -x "$b" ] || { echo "memory_search_load: $b not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/memory-search-load.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
mkdir -p "$home/.dovra"
echo "== memory search: $memories memories with vectors, server on cores $server_cores, wrk on $wrk_cores${SERVER_ENV:+, server environment $SERVER_ENV}"
"$prepare" --prepare "$home" "$memories" 200 | tee "$work/prepare.txt"
read -r _ scan_p50 scan_p99 shell_p50 shell_p99 < <(grep '^baselines ' "$work/prepare.txt")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$home/.dovra/config.toml" <<CONF
[server]
host = "127.0.0.1"
port = $port
mdns_enabled = false
CONF
chmod 600 "$home/.dovra/config.toml"
base="http://127.0.0.1:$port"

# No hub is reachable: the model comes from the cache or not at all.
env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
  HOME="$home" NO_COLOR=1 DOVRA_LOG=warn HF_ENDPOINT=http://127.0.0.1:9 PATH=/usr/bin:/bin \
  "${server_env[@]}" taskset -c "$server_cores" "$bin" -c "$home/.dovra/config.toml" 2>>"$work/ormelk.log" &
pid=$!
for _ in $(seq 1 400); do
  curl -fsS -o /dev/null "$base/health" 2>/dev/null && break
  sleep 0.05
done
curl -fsS -o /dev/null "$base/health" || { echo "memory_search_load: no server" >&2; cat "$work/ormelk.log" >&2; exit 1; }

search() {  # body -> "status seconds"
  curl -sS -o "$work/answer.json" -w '%{http_code} %{time_total}\n' --max-time 900 \
    -H 'Content-Type: application/json' -d "$1" "$base/api/memories/search"
}
read -r status _ < <(search '{"query": "w1234", "project_id": "p"}')
[ "$status" = 200 ] || { echo "memory_search_load: search answered $status: $(cat "$work/answer.json")" >&2; exit 1; }

cat >"$work/search.lua" <<'LUA'
math.randomseed(42)
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  local body = string.format('{"query": "w%d", "project_id": "p"}', math.random(0, 1999))
  return wrk.format(nil, "/api/memories/search", nil, body)
end
LUA

wrk_figures() {  # clients [duration] -> "rps p50_ms p99_ms"
  local clients=$1 threads=$(($1 < 2 ? $1 : 2))
  taskset -c "$wrk_cores" wrk -t"$threads" -c"$clients" -d"${2:-$duration}" --timeout 120s \
    --latency -s "$work/search.lua" "$base" |
    awk -v who=memory_search_load -v fields="rps p50 p99" -v strict_errors=1 -f "$here/bench/wrk_summary.awk"
}

wrk_figures 1 2s >/dev/null  # warm: the model, the kept vectors, the page cache
read -r rps1 p50_1 p99_1 < <(wrk_figures 1)

# PATCHes while 16 clients search.
id=$(sqlite3 "file:$home/.dovra/dovra.db?mode=ro" "SELECT MIN(id) FROM memories")
(
  flag=true
  sleep 1
  while [ ! -e "$work/stop" ]; do
    curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 60 -X PATCH \
      -H 'Content-Type: application/json' -d "{\"is_validated\": $flag}" \
      "$base/api/memories/$id" >>"$work/patch.txt" || echo "000 60" >>"$work/patch.txt"
    if [ "$flag" = true ]; then flag=false; else flag=true; fi
    sleep 0.5
  done
) &
patcher=$!
read -r rps16 p50_16 p99_16 < <(wrk_figures 16)
touch "$work/stop"
wait "$patcher"

# The 1,000-word query.
words=$(python3 -c 'print(" ".join("w%d" % i for i in range(1, 1001)))')
read -r long_status long_s < <(search "{\"query\": \"$words\", \"project_id\": \"p\"}")

# --- first search after a PATCH (begin) ---
# 20 rounds of: PATCH one memory's confidence (which moves its vector row,
# so the kept vectors are stale), then one search (a word w1000..w1999, as
# most of the wrk queries are), timed alone, then the same search again.
# Printed: p50 and worst of the first searches, p50 / scan p50, and p50 of
# the second ones.
first_after_patch="$work/first_after_patch.txt"
again_after_patch="$work/again_after_patch.txt"
max_id=$(sqlite3 "file:$home/.dovra/dovra.db?mode=ro" "SELECT MAX(id) FROM memories")
for round in $(seq 1 20); do
  target=$((id + (round * 7919) % (max_id - id + 1)))
  confidence=$(python3 -c "print(($round * 37 % 100) / 100)")
  curl -fsS -o /dev/null --max-time 60 -X PATCH -H 'Content-Type: application/json' \
    -d "{\"confidence\": $confidence}" "$base/api/memories/$target"
  body="{\"query\": \"w$((1000 + round * 47))\", \"project_id\": \"p\"}"
  search "$body" >>"$first_after_patch"
  search "$body" >>"$again_after_patch"
done
# --- first search after a PATCH (end) ---

awk -v sp="$scan_p50" -v sq="$scan_p99" -v hp="$shell_p50" -v hq="$shell_p99" \
  -v r1="$rps1" -v a1="$p50_1" -v b1="$p99_1" -v r16="$rps16" -v a16="$p50_16" -v b16="$p99_16" \
  -v ls="$long_status" -v lt="$long_s" -v patches="$work/patch.txt" \
  -v firsts="$first_after_patch" -v agains="$again_after_patch" 'BEGIN {
  printf "baseline: plain C scan + top 60, 1 thread   p50 %8.2f ms  p99 %8.2f ms\n", sp, sq
  printf "baseline: sqlite3 shell, FTS statement     p50 %8.2f ms  p99 %8.2f ms\n", hp, hq
  printf "route, 1 client:   %7.1f req/s  p50 %8.2f ms  p99 %8.2f ms | p50 / scan p50 %.2f\n", r1, a1, b1, a1 / sp
  printf "route, 16 clients: %7.1f req/s  p50 %8.2f ms  p99 %8.2f ms | req/s x%.2f of 1 client\n", r16, a16, b16, r16 / r1
  n = 0; bad = 0
  while ((getline line < patches) > 0) {
    split(line, f, " "); if (f[1] != "200") bad++
    t[++n] = f[2] * 1000
  }
  if (n > 0) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
    printf "PATCH during 16 clients: %d sent, %d not 200, p50 %8.2f ms  worst %8.2f ms | p50 / scan p50 %.2f\n", n, bad, t[int((n + 1) / 2)], t[n], t[int((n + 1) / 2)] / sp
  }
  printf "1,000-word query: status %s in %.3f s\n", ls, lt
  # --- first search after a PATCH (begin) ---
  n = 0; bad = 0
  while ((getline line < firsts) > 0) {
    split(line, f, " "); if (f[1] != "200") bad++
    u[++n] = f[2] * 1000
  }
  m = 0
  while ((getline line < agains) > 0) { split(line, f, " "); if (f[1] != "200") bad++; w[++m] = f[2] * 1000 }
  if (n > 0 && m > 0) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (u[j] < u[i]) { x = u[i]; u[i] = u[j]; u[j] = x }
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (w[j] < w[i]) { x = w[i]; w[i] = w[j]; w[j] = x }
    printf "first search after a PATCH of the confidence: %d rounds, %d not 200, p50 %8.2f ms  worst %8.2f ms | p50 / scan p50 %.2f; same search again p50 %8.2f ms\n", n, bad, u[int((n + 1) / 2)], u[n], u[int((n + 1) / 2)] / sp, w[int((m + 1) / 2)]
  }
  # --- first search after a PATCH (end) ---
}'
# ---- begin: a light search beside 16 slow ones ----
# The light search {"query": "w1234", "project_id": "p"} sent by curl (on
# WRK_CORES) one after another for LIGHT_SECONDS (20) alone, then as long
# again while 16 wrk clients send the 1,000-word query (a slow full-text
# search of 64 prefix terms) without pause: the light search's answers by
# status, p50, p99 and worst, each run beside the other, and the slow
# searches' req/s and answers that were not 200.
light_seconds=${LIGHT_SECONDS:-20}
light_loop() {  # seconds file: appends "status seconds" per light search
  local end=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$end" ]; do
    taskset -c "$wrk_cores" curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 120 \
      -H 'Content-Type: application/json' -d '{"query": "w1234", "project_id": "p"}' \
      "$base/api/memories/search" >>"$2" || echo "000 120" >>"$2"
  done
}
light_loop "$light_seconds" "$work/light_alone.txt"
python3 - "$words" >"$work/slow.lua" <<'PY'
import json, sys
body = json.dumps({"query": sys.argv[1], "project_id": "p"})
print('wrk.method = "POST"')
print('wrk.headers["Content-Type"] = "application/json"')
print("wrk.body = %s" % json.dumps(body))
PY
taskset -c "$wrk_cores" wrk -t2 -c16 -d"$((light_seconds + 3))s" --timeout 120s --latency \
  -s "$work/slow.lua" "$base/api/memories/search" >"$work/slow_wrk.txt" 2>&1 &
slow=$!
sleep 1
light_loop "$light_seconds" "$work/light_busy.txt"
wait "$slow" || true
read -r slow_rps slow_bad < <(awk -v fields="rps bad" -f "$here/bench/wrk_summary.awk" "$work/slow_wrk.txt")
light_figures() {  # file label
  awk -v label="$2" '{ n++; t[n] = $2 * 1000; status[$1]++ }
    END {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
      answers = ""
      for (s in status) answers = answers sprintf(" %s x%d", s, status[s])
      p99 = int(n * 0.99 + 0.999)
      printf "light search, %s: %d sent (%s), p50 %8.2f ms  p99 %8.2f ms  worst %8.2f ms\n", label, n, substr(answers, 2), t[int((n + 1) / 2)], t[p99 < 1 ? 1 : p99], t[n]
    }' "$1"
}
light_figures "$work/light_alone.txt" "alone          "
light_figures "$work/light_busy.txt" "beside 16 slow "
printf "slow searches beside it: %.1f req/s, %d not 200\n" "$slow_rps" "$slow_bad"
# ---- end: a light search beside 16 slow ones ----

kill -INT "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=

if [ "$history_mb" -gt 0 ]; then
  echo "== in-session search: ${history_mb} MB generated history, server on cores $history_cores"
  MEGABYTES=$history_mb SERVER_CORES=$history_cores WRK_CORES=$wrk_cores ROUTES=session-search \
    DURATION=$duration bash "$here/bench/large_history_load.sh" "$build" |
    awk '/search\?q=error c1 / { split($0, a, "p50 "); split(a[2], b, " "); p1 = b[1] }
         /search\?q=error c64 / { split($0, a, "p50 "); split(a[2], b, " "); p64 = b[1];
                                  split($0, c, "p99 "); split(c[2], d, " "); q64 = d[1] }
         { print }
         END { if (p64 > 0) printf "in-session search, 64 clients: p99 / p50 %.2f (p50 / 1-client p50 %.2f)\n", q64 / p64, p64 / p1 }'
fi
