#!/usr/bin/env bash
# Peak memory of reading one very long transcript line: a transcript of four
# ordinary user records with one record of LINE_MB megabytes between them is
# moved into the watched folder of a running ormelk; once its session is
# stored the script prints the peak RSS (VmHWM), the RSS before the move (the
# baseline), and the ratio of the growth to the line's length. With SESSIONS
# above 1 the same transcript is moved in again under new session ids, one
# after the other; for each it prints the peak so far and the RSS 3 s after
# the session was stored (what the service keeps once it is done). SHAPE
# "words" (the default) fills the line with words, "token" with one word
# without a break (base64 text, say).
#
#   bench/long_line_memory.sh BINARY [db|ephemeral] [LINE_MB] [SESSIONS] [SHAPE]
#
# BINARY is an ormelk build (a Release build gives the figures that count).
set -euo pipefail

bin=${1:?usage: long_line_memory.sh BINARY [db|ephemeral] [LINE_MB]}
storage=${2:-db}
line_mb=${3:-300}
sessions=${4:-1}
shape=${5:-words}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "long_line_memory: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "long_line_memory: $bin is not a program" >&2; exit 1; }

work=$(mktemp -d /tmp/long-line.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.dovra" "$work/watch" "$work/staging/-home-bench-long"
cat >"$work/home/.dovra/config.toml" <<CONFIG
storage = "$storage"

[server]
host = "127.0.0.1"
port = $port
mdns_enabled = false

[[watch]]
path = "$work/watch"
CONFIG
id=6d0e0a4c-0000-4000-8000-000000000300
python3 - "$work/staging/-home-bench-long/$id.jsonl" "$line_mb" "$id" "$shape" <<'GEN'
import json, sys
path, mb, sid, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def record(n, text):
    return json.dumps({"type": "user", "sessionId": sid, "uuid": f"u{n}",
                       "timestamp": f"2026-02-10T22:00:0{n}.000Z",
                       "message": {"role": "user", "content": text}})
words = ("build test parser session storage index query commit error function "
         "class const import export config watcher server request response ").split()
chunk = " ".join(words[i % len(words)] for i in range(1 << 16)) + " "
if shape == "token":
    chunk = "QUJDRA" * (1 << 14)
with open(path, "w") as out:
    out.write(record(1, "first question") + "\n")
    out.write(record(2, "second question") + "\n")
    head = record(3, "\0")
    cut = head.index("\\u0000")
    out.write(head[:cut])
    need = mb * 1000 * 1000
    while need > 0:
        piece = chunk[:need]
        out.write(piece)
        need -= len(piece)
    out.write(head[cut + 6:] + "\n")
    out.write(record(4, "third question") + "\n")
    out.write(record(5, "fourth question") + "\n")
GEN
bytes=$(stat -c %s "$work/staging/-home-bench-long/$id.jsonl")

env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
  HOME="$work/home" NO_COLOR=1 DOVRA_LOG=warn "$bin" -c "$work/home/.dovra/config.toml" \
  2>>"$work/ormelk.log" &
pid=$!
for _ in $(seq 1 400); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done
base_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")

for n in $(seq 1 "$sessions"); do
  sid=$(printf '6d0e0a4c-0000-4000-8000-%012d' "$n")
  mkdir -p "$work/staging/-home-bench-long-$n"
  if [ "$n" = "$sessions" ]; then
    mv "$work/staging/-home-bench-long/$id.jsonl" "$work/staging/-home-bench-long-$n/$sid.jsonl"
  else
    cp "$work/staging/-home-bench-long/$id.jsonl" "$work/staging/-home-bench-long-$n/$sid.jsonl"
  fi
  mv "$work/staging/-home-bench-long-$n" "$work/watch/"
  count=0
  for _ in $(seq 1 6000); do
    count=$(curl -fsS "http://127.0.0.1:$port/api/sessions/$sid" 2>/dev/null |
      python3 -c 'import json,sys; print(json.load(sys.stdin).get("message_count", 0))' 2>/dev/null ||
      echo 0)
    [ "$count" = 5 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
  [ "$count" = 5 ] || { echo "long_line_memory: session not stored (count $count)" >&2; tail -5 "$work/ormelk.log" >&2; exit 1; }
  sleep 3
  after_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  awk -v b="$bytes" -v pk="$peak_kb" -v base="$base_kb" -v s="$storage" -v n="$n" -v after="$after_kb" 'BEGIN {
    line = b / 1048576
    printf "%s session %d: transcript %.1f MB; RSS before %.1f MB, peak %.1f MB; (peak - before) / transcript = %.2f; RSS 3 s after %.1f MB\n",
      s, n, line, base / 1024, pk / 1024, (pk - base) / 1024 / line, after / 1024
  }'
done
