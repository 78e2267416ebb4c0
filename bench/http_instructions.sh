#!/usr/bin/env bash
# The processor instructions a request of GET /health costs in user space,
# counted by callgrind: for the service over HTTP/1.1 keep-alive and over
# HTTP/2 (one stream at a time, and 10 at once), and for the minimal Beast
# server (bench_http_baseline) answering the same bytes over HTTP/1.1.
# Unlike requests/s, the counts stay the same whatever else the machine does;
# what the kernel spends (the sockets) is not in them. Each figure is the
# difference of two runs, REQUESTS and REQUESTS/6 requests, divided by the
# difference of their requests, so start-up and shutdown drop out. Prints one
# line per side and the ratio baseline/ours (above 1: ours costs less).
#
#   bench/http_instructions.sh [BUILD_DIR]
#
# BUILD_DIR holds ormelk and bench/bench_http_baseline (see bench/http_load.sh).
# Tunables: REQUESTS (12000), CONNECTIONS (8). valgrind is installed from
# Debian's packages when missing (as root); it is no dependency of the service.
set -euo pipefail

build=${1:-build-bench}
requests=${REQUESTS:-12000}
connections=${CONNECTIONS:-8}
ours_bin="$build/ormelk"
base_bin="$build/bench/bench_http_baseline"

for bin in "$ours_bin" "$base_bin"; do
  [ -x "$bin" ] || { echo "http_instructions: $bin not built" >&2; exit 1; }
done
for tool in h2load curl python3; do
  command -v "$tool" >/dev/null || { echo "http_instructions: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
if ! command -v valgrind >/dev/null; then
  [ "$(id -u)" -eq 0 ] || { echo "http_instructions: valgrind is missing; install it as root" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi

work=$(mktemp -d /tmp/http-instructions.XXXXXX)
server=
cleanup() {
  [ -n "$server" ] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

mkdir -p "$work/home/.dovra"
write_config() {  # port
  cat >"$work/home/.dovra/config.toml" <<EOF
storage = "ephemeral"
data_dir = "$work/home/data"

[server]
host = "127.0.0.1"
port = $1
mdns_enabled = false
EOF
  chmod 600 "$work/home/.dovra/config.toml"
}

# Starts a server under callgrind (the rest of the arguments: its command
# line with PORT for its port), loads it with `n` requests of h2load
# (`mode`: h1, or the streams per HTTP/2 connection), stops it and prints the
# instructions it ran.
count() {  # side mode n
  local side=$1 mode=$2 n=$3 port
  port=$(free_port)
  rm -f "$work/vg.log"
  if [ "$side" = ours ]; then
    write_config "$port"
    env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
      -u DOVRA_CONFIG_READONLY HOME="$work/home" NO_COLOR=1 \
      valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/vg.log" \
      "$ours_bin" -c "$work/home/.dovra/config.toml" --port "$port" 2>/dev/null &
  else
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/vg.log" \
      "$base_bin" "$port" "/health=$work/health.json" 2>/dev/null &
  fi
  server=$!
  local ready=
  for _ in $(seq 1 600); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && { ready=1; break; }
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "http_instructions: no answer from the $side server" >&2; exit 1; }
  [ "$side" = ours ] && [ ! -s "$work/health.json" ] &&
    curl -fsS -o "$work/health.json" "http://127.0.0.1:$port/health"
  if [ "$mode" = h1 ]; then
    h2load --h1 -n "$n" -c "$connections" -t 1 "http://127.0.0.1:$port/health" >"$work/h2load.txt"
  else
    h2load -n "$n" -c "$connections" -m "$mode" -t 1 "http://127.0.0.1:$port/health" \
      >"$work/h2load.txt"
  fi
  grep -q "$n succeeded" "$work/h2load.txt" ||
    { echo "http_instructions: not every request of the $side server succeeded" >&2; exit 1; }
  kill -INT "$server"
  wait "$server" 2>/dev/null || true
  server=
  awk '/Collected/ { print $NF }' "$work/vg.log"
}

per_request() {  # side mode
  local few=$((requests / 6)) small large
  small=$(count "$1" "$2" "$few")
  large=$(count "$1" "$2" "$requests")
  echo $(((large - small) / (requests - few)))
}

echo "GET /health, $requests requests over $connections connections, instructions in user space"
ours_h1=$(per_request ours h1)
base_h1=$(per_request baseline h1)
ours_h2=$(per_request ours 1)
ours_h2x10=$(per_request ours 10)
printf '%-36s %8d a request\n' "baseline, HTTP/1.1" "$base_h1" "ours, HTTP/1.1" "$ours_h1" \
  "ours, HTTP/2" "$ours_h2" "ours, HTTP/2, 10 streams a connection" "$ours_h2x10"
awk -v a="$ours_h1" -v b="$base_h1" \
  'BEGIN { printf "ratio baseline/ours over HTTP/1.1 (above 1: ours costs less) %.2f\n", b / a }'
