#!/usr/bin/env bash
# Import of one very large transcript: the file is moved into the watched
# folder of a running ormelk and the time runs from the move until its session
# row is stored. Prints the time, MB/s, messages/s, the peak RSS (VmHWM) and
# the most threads seen; with BASELINE=1 also the raw-insert baseline of the
# same rows in the same run (bench/bench_ingest --baseline-only, which holds
# the parsed transcript whole).
#
#   bench/large_transcript_load.sh TRANSCRIPT [BUILD_DIR]
#
# TRANSCRIPT is a generated transcript (scripts/gen_transcript.py OUTPUT
# --messages N; about 650 bytes a message). BUILD_DIR holds a Release ormelk.
# SERVER_CORES (4-7) are the cores of the server.
set -euo pipefail

transcript=${1:?usage: large_transcript_load.sh TRANSCRIPT [BUILD_DIR]}
build=${2:-build-bench}
server_cores=${SERVER_CORES:-4-7}
bin="$build/ormelk"
baseline="$build/bench/bench_ingest"

for tool in curl python3 sqlite3 taskset; do
  command -v "$tool" >/dev/null || { echo "large_transcript: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "large_transcript: $bin not built" >&2; exit 1; }

work=$(mktemp -d /tmp/large-transcript.XXXXXX)
pid=
sampler=
cleanup() {
  [ -n "$sampler" ] && { kill "$sampler" 2>/dev/null || true; }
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
# A copy on the same file system, so that the move is a rename.
id=$(python3 -c 'import uuid; print(uuid.uuid4())')
cp "$transcript" "$work/staging/-home-bench-project/$id.jsonl"
bytes=$(stat -c %s "$transcript")

env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
  HOME="$work/home" NO_COLOR=1 DOVRA_LOG=warn taskset -c "$server_cores" "$bin" \
  -c "$work/home/.dovra/config.toml" 2>>"$work/ormelk.log" &
pid=$!
for _ in $(seq 1 400); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done

(
  most=0
  while kill -0 "$pid" 2>/dev/null; do
    n=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${n:-0}" -gt "$most" ] && { most=$n; echo "$most" >"$work/threads"; }
    sleep 0.1
  done
) &
sampler=$!

t0=$(date +%s.%N)
mv "$work/staging/-home-bench-project" "$work/watch/"
stored=0
while [ "$stored" -eq 0 ] && kill -0 "$pid" 2>/dev/null; do
  sleep 0.1
  stored=$(sqlite3 "file:$db?mode=ro" "SELECT COUNT(*) FROM sessions" 2>/dev/null || echo 0)
done
t1=$(date +%s.%N)
messages=$(sqlite3 "file:$db?mode=ro" "SELECT COALESCE(SUM(message_count), 0) FROM sessions")
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=
most_threads=$(cat "$work/threads" 2>/dev/null || echo 0)

base_rows=0 base_s=0 base_rate=0
if [ "${BASELINE:-0}" = 1 ]; then
  read -r _ _ base_rows _ base_s _ base_rate < <(taskset -c "$server_cores" "$baseline" \
    --baseline-only "$work/watch")
fi
awk -v t0="$t0" -v t1="$t1" -v n="$messages" -v b="$bytes" -v pk="$peak_kb" \
  -v th="$most_threads" -v br="$base_rows" -v bs="$base_s" -v brate="$base_rate" 'BEGIN {
  t = t1 - t0
  printf "transcript: %.1f MB, %d messages stored\n", b / 1e6, n
  printf "import: %.2f s, %.1f MB/s, %.0f messages/s; peak RSS %.1f MB, most threads %d\n", t, b / 1e6 / t, n / t, pk / 1024, th
  if (brate > 0) {
    printf "baseline (raw inserts, same rows): %d rows in %.2f s, %.0f rows/s; ratio %.3f\n", br, bs, brate, n / t / brate
  }
}'
