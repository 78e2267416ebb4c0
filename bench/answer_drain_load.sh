#!/usr/bin/env bash
# Honest readers beside clients that dribble their windows open
# (bench/answer_drain_clients.py): a running service with one transcript
# stored, 24 HTTP/2 connections of 4 window-0 streams asking for a page of
# 1,000 messages and granting a byte per stream every 100 ms, and 3 HTTP/2
# and 3 HTTP/1.1 readers that read the page twice, pausing after each
# 64 KiB. Prints how many readers read both pages.
#
#   bench/answer_drain_load.sh [path/to/ormelk] [path/to/other/ormelk]
#
# With a second binary (another build, say the one before a change) the
# same runs against it, in the same run. The service runs on SERVER_CPUS
# (4-5), the clients on CLIENT_CPUS (6-7); SECONDS_EACH (60) bounds the
# readers.
set -euo pipefail

. "$(dirname "$0")/beside.sh" answer_drain 60 "$@"

id=$(python3 -c 'import uuid; print(uuid.uuid4())')
mkdir -p "$work/transcript/-home-bench-project"
# About 650 bytes a message: a page of 1,000 is some 0.9 MB of JSON.
python3 "$here/../scripts/gen_transcript.py" "$work/transcript/-home-bench-project/$id.jsonl" \
  --messages 1500 >/dev/null
page="/api/sessions/$id/messages?limit=1000"

for bin in "${binaries[@]}"; do
  port=$(free_port)
  rm -rf "$work/home" "$work/watch"
  mkdir -p "$work/home/.dovra" "$work/watch"
  printf '[server]\nhost = "127.0.0.1"\nport = %s\nmdns_enabled = false\n\n[[watch]]\npath = "%s"\n' \
    "$port" "$work/watch" >"$work/home/.dovra/config.toml"
  chmod 600 "$work/home/.dovra/config.toml"
  env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
    HOME="$work/home" NO_COLOR=1 DOVRA_LOG=warn taskset -c "$server_cpus" "$bin" \
    -c "$work/home/.dovra/config.toml" 2>"$work/service.log" &
  pid=$!
  for _ in $(seq 1 400); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
    sleep 0.05
  done
  cp -r "$work/transcript/-home-bench-project" "$work/watch/"
  size=0
  for _ in $(seq 1 600); do
    size=$(curl -fsS -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$page" 2>/dev/null || echo 0)
    [ "$size" -gt 500000 ] && break
    sleep 0.1
  done
  [ "$size" -gt 500000 ] || { echo "answer_drain: the transcript was not stored" >&2; exit 1; }
  echo "== $bin: page of $size bytes"
  (cd "$here" && taskset -c "$client_cpus" python3 answer_drain_clients.py "$port" "$page" --seconds "$bound")
  stop_service
done
