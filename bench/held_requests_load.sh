#!/usr/bin/env bash
# Requests held open by many HTTP/1.1 clients, beside GET /health:
#   1. 1,024 connections each declaring a 2 MiB body and sending all of it
#      but the last byte (on an in-memory service);
#   2. 1,024 POST /api/ai/sessions/ID/title {"force":true} waiting for an AI
#      permit while three title runs hold them all (a stand-in `claude` that
#      sleeps; database storage with one stored session).
# Each prints /health answered of tries beside them, the service's RSS
# before, beside them, at its peak and after, and its descriptors 5 s after
# the clients closed, with /health tried again then.
#
#   bench/held_requests_load.sh [BUILD_DIR]
#
# BUILD_DIR holds a Release ormelk (default build-bench). SERVER_CORES (4-5)
# are the cores of the service, CLIENT_CORES (6-7) those of the clients;
# CONNECTIONS (1024) and BODY (2097152) set the counts; KIND (both, bodies
# or permits) chooses the loads. The descriptor limit is raised for both
# sides.
set -euo pipefail

build=${1:-build-bench}
server_cores=${SERVER_CORES:-4-5}
client_cores=${CLIENT_CORES:-6-7}
connections=${CONNECTIONS:-1024}
kind=${KIND:-both}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/ormelk"

for tool in curl python3 sqlite3 taskset; do
  command -v "$tool" >/dev/null || { echo "held_requests: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "held_requests: $bin not built" >&2; exit 1; }

want_files=$((connections + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_files" ]; then
  ulimit -n "$want_files" 2>/dev/null ||
    { echo "held_requests: needs ulimit -n $want_files (hard limit $(ulimit -Hn))" >&2; exit 1; }
fi

work=$(mktemp -d /tmp/held-requests.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts the service with HOME=$1 (its config already written) and waits
# for /health on port $2.
start_service() {
  env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
    HOME="$1" PATH="$1/.local/bin:/usr/bin:/bin" NO_COLOR=1 DOVRA_LOG=warn \
    taskset -c "$server_cores" "$bin" -c "$1/.dovra/config.toml" 2>>"$work/ormelk.log" &
  pid=$!
  for _ in $(seq 1 400); do
    curl -fsS -o /dev/null "http://127.0.0.1:$2/health" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "held_requests: the service did not answer" >&2
  exit 1
}

stop_service() {
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

held_bodies() {
  local home="$work/bodies" port
  port=$(free_port)
  mkdir -p "$home/.dovra"
  cat >"$home/.dovra/config.toml" <<CONFIG
storage = "ephemeral"

[server]
host = "127.0.0.1"
port = $port
mdns_enabled = false
CONFIG
  chmod 600 "$home/.dovra/config.toml"
  start_service "$home" "$port"
  taskset -c "$client_cores" python3 "$here/held_requests_clients.py" "$port" "$pid" bodies \
    --connections "$connections" --body "${BODY:-2097152}"
  stop_service
}

permit_waiters() {
  local home="$work/permits" port id
  port=$(free_port)
  id=$(python3 -c 'import uuid; print(uuid.uuid4())')
  mkdir -p "$home/.dovra" "$home/.local/bin" "$work/watch/-home-bench-project"
  # A stand-in for the AI tool whose runs last longer than the load.
  cat >"$home/.local/bin/claude" <<'TOOL'
#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.0.0 (bench)"; exit 0; fi
cat >/dev/null
exec sleep 300
TOOL
  chmod 755 "$home/.local/bin/claude"
  cat >"$home/.dovra/config.toml" <<CONFIG
[server]
host = "127.0.0.1"
port = $port
mdns_enabled = false

[ai]
provider = "claude_code"
title_generation = true
marker_detection = false
memory_extraction = false
skills_discovery = false

[[watch]]
path = "$work/watch"
CONFIG
  chmod 600 "$home/.dovra/config.toml"
  start_service "$home" "$port"
  # Fewer messages than the automatic title needs: only the requests run it.
  python3 - "$work/watch/-home-bench-project/$id.jsonl" <<'LINES'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(5):
        f.write('{"type":"user","message":{"content":"ask %d"},'
                '"timestamp":"2025-01-01T10:00:00.000Z"}\n' % i)
LINES
  local db="$home/.dovra/dovra.db" stored=0
  for _ in $(seq 1 600); do
    stored=$(sqlite3 "file:$db?mode=ro" "SELECT COUNT(*) FROM sessions" 2>/dev/null || echo 0)
    [ "$stored" -gt 0 ] && break
    sleep 0.1
  done
  [ "$stored" -gt 0 ] || { echo "held_requests: the session was not stored" >&2; exit 1; }
  local target="/api/ai/sessions/$id/title"
  for _ in 1 2 3; do
    curl -fsS -o /dev/null -H 'Content-Type: application/json' -d '{"force":true}' \
      "http://127.0.0.1:$port$target"
  done
  for _ in $(seq 1 200); do
    [ "$(pgrep -c -P "$pid" 2>/dev/null || echo 0)" -ge 3 ] && break
    sleep 0.05
  done
  echo "AI runs going: $(pgrep -c -P "$pid" 2>/dev/null || echo 0)"
  taskset -c "$client_cores" python3 "$here/held_requests_clients.py" "$port" "$pid" permits \
    --connections "$connections" --target "$target"
  stop_service
}

case "$kind" in
  bodies) held_bodies ;;
  permits) permit_waiters ;;
  *) held_bodies; permit_waiters ;;
esac
