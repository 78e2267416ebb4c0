#!/usr/bin/env bash
# Honest uploads beside clients that hold room for bodies without sending
# them (bench/upload_room_clients.py: trickling HTTP/2 uploads, slow
# HTTP/1.1 bodies, the first windows of many streams), on a running
# service: how many are answered, and of the holders how many are closed.
#
#   bench/upload_room_load.sh [path/to/ormelk] [path/to/other/ormelk]
#
# With a second binary (another build, say the one before a change) each
# case runs against it too, in the same run. The service runs on
# SERVER_CPUS (4-5), the clients on CLIENT_CPUS (6-7); SECONDS_EACH (30)
# bounds the wait for the honest uploads.
set -euo pipefail

. "$(dirname "$0")/beside.sh" upload_room 30 "$@"

start_service() {  # binary
  local port
  port=$(free_port)
  rm -rf "$work/home"
  mkdir -p "$work/home/.dovra"
  printf 'storage = "ephemeral"\n\n[server]\nhost = "127.0.0.1"\nport = %s\nmdns_enabled = false\n' \
    "$port" >"$work/home/.dovra/config.toml"
  HOME=$work/home DOVRA_LOG=warn taskset -c "$server_cpus" "$1" --port "$port" 2>"$work/service.log" &
  pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -sf "http://127.0.0.1:$port/health" >/dev/null ||
    { echo "upload_room: $1 did not answer" >&2; cat "$work/service.log" >&2; exit 1; }
  port_now=$port
}

for case in trickles http1 windows; do
  for bin in "${binaries[@]}"; do
    start_service "$bin"
    echo "== $bin"
    (cd "$here" && taskset -c "$client_cpus" python3 upload_room_clients.py "$port_now" "$case" --seconds "$bound")
    stop_service
  done
done
