#!/usr/bin/env bash
# HTTP load benchmark: wrk on loopback against GET /health and GET /api/config
# of the service and of a minimal Beast server (bench_http_baseline) that
# answers the same bytes, in the same run. The two take turns for ROUNDS
# rounds a route, so that both meet the same machine load; prints a line per
# round with requests/s, p99 latency and the ratio ours/baseline, then the
# median ratio of the route's rounds.
#
#   bench/http_load.sh [BUILD_DIR]
#
# BUILD_DIR holds ormelk and bench/bench_http_baseline, built for example with
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMELK_BUILD_BENCH=ON
#   ninja -C build-bench ormelk bench_http_baseline
# BESIDE names another build of the service (say the one before a change):
# it serves beside the two, takes its turn in every round, and each round
# and the median also give ours/beside.
# Tunables: DURATION (10s a round), ROUNDS (3), THREADS (2), CONNECTIONS (64), DOVRA_LOG (the
# service's own default when unset), STORAGE (ephemeral, or db for a database
# in a fresh data folder), SERVER_CPUS (4-5: both servers) and CLIENT_CPUS
# (6-7: wrk), so that servers and client never share a core. Run it alone on
# those cores, for example under `flock /tmp/bench.lock`.
set -euo pipefail

build=${1:-build-bench}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
threads=${THREADS:-2}
connections=${CONNECTIONS:-64}
storage=${STORAGE:-ephemeral}
server_cpus=${SERVER_CPUS:-4-5}
client_cpus=${CLIENT_CPUS:-6-7}
ours_bin="$build/ormelk"
base_bin="$build/bench/bench_http_baseline"
beside_bin=${BESIDE:-}
here=$(cd "$(dirname "$0")/.." && pwd)

for tool in wrk curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "http_load: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
for bin in "$ours_bin" "$base_bin" ${beside_bin:+"$beside_bin"}; do
  [ -x "$bin" ] || { echo "http_load: $bin not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/http-load.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_ready() {  # url
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "http_load: no answer from $1" >&2
  exit 1
}

start_service() {  # binary port name
  local home=$work/$3
  mkdir -p "$home/.dovra"
  cat >"$home/.dovra/config.toml" <<EOF
storage = "$storage"
data_dir = "$home/data"

[server]
host = "127.0.0.1"
port = $2
mdns_enabled = false
EOF
  chmod 600 "$home/.dovra/config.toml"
  env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
    -u DOVRA_CONFIG_READONLY HOME="$home" NO_COLOR=1 \
    taskset -c "$server_cpus" "$1" -c "$home/.dovra/config.toml" --port "$2" 2>"$work/$3.log" &
  pids+=($!)
  wait_ready "http://127.0.0.1:$2/health"
}

ours_port=$(free_port)
base_port=$(free_port)
start_service "$ours_bin" "$ours_port" home
if [ -n "$beside_bin" ]; then
  beside_port=$(free_port)
  start_service "$beside_bin" "$beside_port" beside
fi

# The baseline answers exactly the bodies the service gives.
curl -fsS -o "$work/health.json" "http://127.0.0.1:$ours_port/health"
curl -fsS -o "$work/config.json" "http://127.0.0.1:$ours_port/api/config"
taskset -c "$server_cpus" "$base_bin" "$base_port" "/health=$work/health.json" "/api/config=$work/config.json" &
pids+=($!)
wait_ready "http://127.0.0.1:$base_port/health"
for route in /health /api/config; do
  cmp -s <(curl -fsS "http://127.0.0.1:$ours_port$route") \
    <(curl -fsS "http://127.0.0.1:$base_port$route") ||
    { echo "http_load: bodies of $route differ" >&2; exit 1; }
done

# wrk's summary: requests/s and the 99th percentile in milliseconds.
measure() {  # url -> "rps p99_ms"
  taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d1s "$1" >/dev/null  # warm-up
  taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" |
    awk -v who=http_load -v fields="rps p99" -v strict=1 -f "$here/bench/wrk_summary.awk"
}

echo "wrk -t$threads -c$connections -d$duration on 127.0.0.1, storage $storage," \
  "servers on cores $server_cpus, wrk on $client_cpus, $rounds rounds"
median() {  # route label, ratios on stdin
  sort -n | awk -v r="$1" -v what="$2" '{ v[NR] = $1 } END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "GET %-11s median %s %.2f\n", r, what, m
    }'
}

for route in /health /api/config; do
  ratios=()
  besides=()
  for round in $(seq "$rounds"); do
    read -r ours_rps ours_p99 < <(measure "http://127.0.0.1:$ours_port$route")
    read -r base_rps base_p99 < <(measure "http://127.0.0.1:$base_port$route")
    line=$(awk -v r="$route" -v n="$round" -v a="$ours_rps" -v b="$ours_p99" -v c="$base_rps" \
      -v d="$base_p99" 'BEGIN {
      printf "GET %-11s round %d ours %9.0f req/s p99 %7.3f ms | baseline %9.0f req/s p99 %7.3f ms | ratio %.2f\n",
        r, n, a, b, c, d, (c > 0 ? a / c : 0)
    }')
    echo "$line"
    ratios+=("${line##* }")
    [ -n "$beside_bin" ] || continue
    read -r beside_rps beside_p99 < <(measure "http://127.0.0.1:$beside_port$route")
    line=$(awk -v r="$route" -v n="$round" -v a="$ours_rps" -v c="$base_rps" -v e="$beside_rps" \
      -v f="$beside_p99" 'BEGIN {
      printf "GET %-11s round %d beside %9.0f req/s p99 %7.3f ms | ratio to baseline %.2f | ours/beside %.2f\n",
        r, n, e, f, (c > 0 ? e / c : 0), (e > 0 ? a / e : 0)
    }')
    echo "$line"
    besides+=("${line##* }")
  done
  printf '%s\n' "${ratios[@]}" | median "$route" ratio
  [ -z "$beside_bin" ] || printf '%s\n' "${besides[@]}" | median "$route" ours/beside
done
