#!/usr/bin/env bash
# Hostile HTTP/2 clients against a running ormelk with one large transcript
# stored, each beside GET /health tried once a second on a new HTTP/1.1
# connection, and the same clients over HTTP/1.1 where there is such a
# thing (bench/http2_abuse_clients.py):
#
#   reset   4 connections opening streams on GET /api/sessions and
#           resetting each at once;
#   hangup  new connections writing 100 GET /api/sessions each and closing;
#   unread  200 connections of 100 requests for a page of 1,000 messages
#           (an answer built whole) whose answers are never taken;
#   greedy  h2load, 20 connections of 100 streams each on the transcript's
#           lines (GET /api/sessions/ID/bytes), read whole;
#   uploads 40 connections of 8 concurrent POST /api/search of 1.4-1.9 MiB,
#           DATA sent round-robin within the windows (every upload should
#           be answered);
#   windows 42 connections of 100 POST /api/search without a length that
#           send their first window and then nothing.
#
# Prints, per case and protocol, /health answered of tried and the RSS of
# the service before, at its peak and after the clients stopped.
#
#   bench/http2_abuse_load.sh [BUILD_DIR] [CASES] [SECONDS] [TRANSCRIPT_MB]
#
# BUILD_DIR holds a Release ormelk (default build-bench); CASES (default
# "reset hangup unread greedy uploads"); SECONDS (20) each; the transcript is about
# TRANSCRIPT_MB (3.5) MB (scripts/gen_transcript.py), beside SESSIONS (200)
# sessions of HISTORY_MB (20) MB (scripts/gen_history.py). SERVER_CORES (4-5) are
# the cores of the service, CLIENT_CORES (6-7) those of the clients.
set -euo pipefail

build=${1:-build-bench}
cases=${2:-reset hangup unread greedy uploads}
seconds=${3:-20}
megabytes=${4:-3.5}
server_cores=${SERVER_CORES:-4-5}
client_cores=${CLIENT_CORES:-6-7}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/ormelk"

for tool in curl python3 sqlite3 taskset h2load; do
  command -v "$tool" >/dev/null || { echo "http2_abuse: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "http2_abuse: $bin not built" >&2; exit 1; }
want_files=30000
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_files" ]; then
  ulimit -n "$want_files" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi

work=$(mktemp -d /tmp/http2-abuse.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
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
  --messages "$(python3 -c "print(int($megabytes * 1000000 / 650))")" >/dev/null
# A history of SESSIONS (200) more sessions for the session list.
sessions=${SESSIONS:-200}
python3 "$here/../scripts/gen_history.py" "$work/history" --sessions "$sessions" \
  --megabytes "${HISTORY_MB:-20}" >/dev/null

env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
  HOME="$work/home" NO_COLOR=1 DOVRA_LOG=warn taskset -c "$server_cores" "$bin" \
  -c "$work/home/.dovra/config.toml" 2>>"$work/ormelk.log" &
pid=$!
for _ in $(seq 1 400); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done
mv "$work/staging/-home-bench-project" "$work/history"/* "$work/watch/"
stored=0
for _ in $(seq 1 1200); do
  stored=$(sqlite3 "file:$db?mode=ro" "SELECT COUNT(*) FROM sessions" 2>/dev/null || echo 0)
  [ "$stored" -gt "$sessions" ] && break
  sleep 0.1
done
[ "$stored" -gt "$sessions" ] || { echo "http2_abuse: the history was not stored ($stored)" >&2; exit 1; }
sleep 2  # the last transcripts' messages
page="/api/sessions/$id/messages?limit=1000"
lines="/api/sessions/$id/bytes"
echo "page $(curl -fsS -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$page") bytes," \
  "lines $(curl -fsS -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$lines") bytes;" \
  "service on cores $server_cores, clients on $client_cores"

for case in $cases; do
  path=/api/sessions
  [ "$case" = unread ] && path=$page
  CLIENT_CORES=$client_cores taskset -c "$client_cores" python3 "$here/http2_abuse_clients.py" \
    "$port" "$pid" "$case" --page "$path" --bytes "$lines" --seconds "$seconds"
done
