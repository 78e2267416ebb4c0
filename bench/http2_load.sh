#!/usr/bin/env bash
# Load on the built service over HTTP/1.1 (wrk) and HTTP/2 with prior
# knowledge (h2load), same port, same run: requests/s for each and the ratio
# h2/h1, for GET /health and GET /api/config.
#
#   bench/http2_load.sh [path/to/ormelk] [seconds] [connections] [path/to/other/ormelk]
#
# With a second binary (another build of the service, say the one before a
# change) both serve in the same run, measured in turn on each path, and
# each figure of the first is also given as its ratio to the second's.
#
# HTTP/2 runs twice: one stream at a time per connection (like keep-alive
# HTTP/1.1) and 10 concurrent streams per connection. The service runs on
# SERVER_CPUS (4-5), wrk and h2load on CLIENT_CPUS (6-7); run it alone on
# those cores, for example under `flock /tmp/bench.lock`.
set -euo pipefail

binary=${1:-build/ormelk}
seconds=${2:-5}
connections=${3:-8}
other=${4:-}
threads=2
server_cpus=${SERVER_CPUS:-4-5}
client_cpus=${CLIENT_CPUS:-6-7}

for tool in wrk h2load curl taskset; do
  command -v "$tool" >/dev/null || { echo "http2_load: $tool not found (scripts/install-deps.sh)" >&2; exit 1; }
done
for bin in "$binary" ${other:+"$other"}; do
  [ -x "$bin" ] || { echo "http2_load: no service binary at $bin" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_service() {  # binary port name
  local home=$work/$3
  mkdir -p "$home/.dovra"
  cat >"$home/.dovra/config.toml" <<EOF
storage = "ephemeral"

[server]
host = "127.0.0.1"
port = $2
mdns_enabled = false
EOF
  HOME=$home DOVRA_LOG=warn taskset -c "$server_cpus" "$1" --port "$2" 2>"$home/service.log" &
  pids+=($!)
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$2/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -sf --http2-prior-knowledge "http://127.0.0.1:$2/health" >/dev/null ||
    { echo "http2_load: $1 did not answer over HTTP/2" >&2; cat "$home/service.log" >&2; exit 1; }
}

port=$(free_port)
start_service "$binary" "$port" ours
if [ -n "$other" ]; then
  other_port=$(free_port)
  start_service "$other" "$other_port" other
fi

h1_rate() {
  taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

h2_rate() {
  taskset -c "$client_cpus" h2load -t"$threads" -c"$connections" -m"$2" -D"$seconds" "$1" |
    awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($(i) == "req/s,") print $(i - 1)}'
}

rates() {  # port path -> "h1 h2 h2x10"
  local url="http://127.0.0.1:$1$2"
  echo "$(h1_rate "$url") $(h2_rate "$url" 1) $(h2_rate "$url" 10)"
}

for path in /health /api/config; do
  read -r h1 h2 h2m < <(rates "$port" "$path")
  awk -v p="$path" -v a="$h1" -v b="$h2" -v c="$h2m" 'BEGIN {
    printf "GET %-12s http/1.1 %10.0f req/s   h2 %10.0f req/s (ratio %.2f)   h2 x10 streams %10.0f req/s (ratio %.2f)\n",
      p, a, b, b / a, c, c / a
  }'
  [ -n "$other" ] || continue
  read -r o1 o2 o2m < <(rates "$other_port" "$path")
  awk -v p="$path" -v a="$o1" -v b="$o2" -v c="$o2m" -v x="$h1" -v y="$h2" -v z="$h2m" 'BEGIN {
    printf "GET %-12s other: http/1.1 %10.0f req/s   h2 %10.0f req/s   h2 x10 streams %10.0f req/s\n", p, a, b, c
    printf "GET %-12s ours/other: http/1.1 %.2f   h2 %.2f   h2 x10 streams %.2f\n", p, x / a, y / b, z / c
  }'
done
