#!/usr/bin/env bash
# Answers nobody reads: a running ormelk with one large transcript stored,
# then 300 HTTP/1.1 connections that ask for its lines
# (GET /api/sessions/ID/bytes) and never read, then 8 HTTP/2 connections
# that announce a stream window of 0 and open 100 such streams each. Prints
# the service's RSS idle (the baseline), beside each kind of client, and
# after they closed, with the ratio to the idle RSS. Then GET /health tried
# beside 1,100 connections that ask for the lines and never read, and beside
# 1,100 that ask for a page of 1,000 messages (an answer built whole) and
# never read, with how many answered and the RSS. Then, on a service of
# its own with an API key, the RSS beside 3 HTTP/2 connections of 100 POST
# streams with a wrong key, each body of 2 MB held one byte short
# (wrong_key_http2; WRONG_KEY=0 skips it, H2_KEY_CONNECTIONS, H2_KEY_STREAMS
# and H2_KEY_BODY set the counts).
#
#   bench/unread_answers_load.sh [BUILD_DIR] [TRANSCRIPT_MB]
#
# BUILD_DIR holds a Release ormelk (default build-bench); the transcript is
# generated (scripts/gen_transcript.py), about TRANSCRIPT_MB (default 3) MB.
# SERVER_CORES (4-7) are the cores of the server, CLIENT_CORES (0-1) those of
# the clients; HTTP1 (300), HTTP2 (8), STREAMS (100) and BESIDE (1100, 0 for
# none) set the counts, PROBE (20 s) how long /health is tried. The
# descriptor limit is raised for both sides (each needs one per connection).
# TRIM=1 then has gdb call malloc_trim(0) in the service and prints the RSS
# after it: what the allocator kept of freed memory, as against memory still
# in use.
set -euo pipefail

build=${1:-build-bench}
megabytes=${2:-3}
server_cores=${SERVER_CORES:-4-7}
client_cores=${CLIENT_CORES:-0-1}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/ormelk"

for tool in curl python3 sqlite3 taskset; do
  command -v "$tool" >/dev/null || { echo "unread_answers: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "unread_answers: $bin not built" >&2; exit 1; }

beside=${BESIDE:-1100}
want_files=$((beside + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_files" ]; then
  ulimit -n "$want_files" 2>/dev/null ||
    { echo "unread_answers: needs ulimit -n $want_files (hard limit $(ulimit -Hn))" >&2; exit 1; }
fi

work=$(mktemp -d /tmp/unread-answers.XXXXXX)
pid=
keyed_pid=
cleanup() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  [ -n "$keyed_pid" ] && { kill -INT "$keyed_pid" 2>/dev/null || true; wait "$keyed_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.dovra" "$work/watch" "$work/staging/-home-bench-project"
cat >"$work/home/.dovra/config.toml" <<CONFIG
[server]
host = "127.0.0.1"
port = $port
mdns_enabled = false

[[watch]]
path = "$work/watch"
CONFIG
chmod 600 "$work/home/.dovra/config.toml"
db="$work/home/.dovra/dovra.db"
id=$(python3 -c 'import uuid; print(uuid.uuid4())')
# About 650 bytes a message.
python3 "$here/../scripts/gen_transcript.py" "$work/staging/-home-bench-project/$id.jsonl" \
  --messages $((megabytes * 1000000 / 650)) >/dev/null

env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
  HOME="$work/home" NO_COLOR=1 DOVRA_LOG=warn taskset -c "$server_cores" "$bin" \
  -c "$work/home/.dovra/config.toml" 2>>"$work/ormelk.log" &
pid=$!
for _ in $(seq 1 400); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done
mv "$work/staging/-home-bench-project" "$work/watch/"
stored=0
for _ in $(seq 1 600); do
  stored=$(sqlite3 "file:$db?mode=ro" "SELECT COUNT(*) FROM sessions" 2>/dev/null || echo 0)
  [ "$stored" -gt 0 ] && break
  sleep 0.1
done
[ "$stored" -gt 0 ] || { echo "unread_answers: the transcript was not stored" >&2; exit 1; }
path="/api/sessions/$id/bytes"
answer=$(curl -fsS -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$path")
echo "transcript: $(stat -c %s "$work/watch/-home-bench-project/$id.jsonl") bytes, answer $answer bytes"

taskset -c "$client_cores" python3 "$here/unread_answers_clients.py" "$port" "$pid" "$path" \
  --http1 "${HTTP1:-300}" --http2 "${HTTP2:-8}" --streams "${STREAMS:-100}" \
  --beside "$beside" --fixed "/api/sessions/$id/messages?limit=1000" --probe "${PROBE:-20}"

if [ "${TRIM:-0}" = 1 ] && command -v gdb >/dev/null; then
  gdb -p "$pid" -batch -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1 || true
  awk '/^VmRSS:/ { printf "after malloc_trim(0): %.1f MB\n", $2 / 1024 }' "/proc/$pid/status"
fi

# Wrong-key HTTP/2 uploads held one byte short, on a service of its own whose
# configuration sets an API key (ephemeral storage, nothing watched).
wrong_key_http2() {
  local home="$work/keyed" kport
  kport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$home/.dovra"
  cat >"$home/.dovra/config.toml" <<CONFIG
storage = "ephemeral"

[server]
host = "127.0.0.1"
port = $kport
mdns_enabled = false
api_key = "bench-key"
CONFIG
  chmod 600 "$home/.dovra/config.toml"
  env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
    HOME="$home" NO_COLOR=1 DOVRA_LOG=warn taskset -c "$server_cores" "$bin" \
    -c "$home/.dovra/config.toml" 2>>"$work/keyed.log" &
  keyed_pid=$!
  for _ in $(seq 1 400); do
    curl -fsS -o /dev/null "http://127.0.0.1:$kport/health" 2>/dev/null && break
    sleep 0.05
  done
  taskset -c "$client_cores" python3 "$here/wrong_key_h2_clients.py" "$kport" "$keyed_pid" \
    --connections "${H2_KEY_CONNECTIONS:-3}" --streams "${H2_KEY_STREAMS:-100}" \
    --body "${H2_KEY_BODY:-2097152}"
  kill -INT "$keyed_pid" 2>/dev/null || true
  wait "$keyed_pid" 2>/dev/null || true
  keyed_pid=
}

[ "${WRONG_KEY:-1}" = 0 ] || wrong_key_http2
