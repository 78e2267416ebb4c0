#!/usr/bin/env bash
# Read routes under load while transcripts are being ingested, beside the same
# load without ingestion, on the same server in the same run: wrk with 100
# connections cycling through the session list, one session, its message
# page, the project list and a project resolve. The service first ingests a
# resident history (scripts/gen_history.py); the reference run reads it at
# rest; then a second history is moved into another watch root and the same
# load runs while it is ingested. Prints requests/s, p99 latency, non-2xx
# answers and socket errors (wrk counts an answer later than 10 s as one) of
# both runs (goal: 0 and 0), their ratio, and how much was ingested during
# the loaded run.
#
#   bench/read_load_ingest.sh [BUILD_DIR]
#
# BUILD_DIR holds a Release ormelk. Tunables: DURATION (10s), THREADS (2),
# CONNECTIONS (100), RESIDENT_SESSIONS (80), RESIDENT_MEGABYTES (80),
# SESSIONS (320), MEGABYTES (320).
set -euo pipefail

build=${1:-build-bench}
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-100}
bin="$build/ormelk"
here=$(cd "$(dirname "$0")/.." && pwd)

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "read_load: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "read_load: $bin not built" >&2; exit 1; }

work=$(mktemp -d /tmp/read-load.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.dovra" "$work/resident" "$work/incoming"
python3 "$here/scripts/gen_history.py" "$work/history-resident" --seed 3 \
  --sessions "${RESIDENT_SESSIONS:-80}" --megabytes "${RESIDENT_MEGABYTES:-80}" >/dev/null
python3 "$here/scripts/gen_history.py" "$work/history-incoming" --seed 5 \
  --sessions "${SESSIONS:-320}" --megabytes "${MEGABYTES:-320}" >/dev/null
cat >"$work/home/.dovra/config.toml" <<EOF
[server]
host = "127.0.0.1"
port = $port
mdns_enabled = false

[[watch]]
path = "$work/resident"

[[watch]]
path = "$work/incoming"
EOF
chmod 600 "$work/home/.dovra/config.toml"

env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
  HOME="$work/home" NO_COLOR=1 DOVRA_LOG=warn "$bin" -c "$work/home/.dovra/config.toml" \
  2>"$work/ormelk.log" &
pid=$!
for _ in $(seq 1 200); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done

sessions_total() {
  curl -fsS "http://127.0.0.1:$port/api/sessions?limit=1" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])'
}
count_files() { find "$1" -mindepth 2 -maxdepth 2 -name '*.jsonl' | wc -l; }

# The resident history: moved in whole, waited for until stored (or until
# the count has not moved for 10 s).
resident=$(count_files "$work/history-resident")
for dir in "$work/history-resident"/*/; do mv "$dir" "$work/resident/"; done
total=0
last=-1
still=0
while [ "$total" -lt "$resident" ] && [ "$still" -lt 10 ]; do
  sleep 1
  total=$(sessions_total)
  if [ "$total" = "$last" ]; then still=$((still + 1)); else still=0; fi
  last=$total
done
echo "resident history: $total of $resident sessions stored"

session=$(curl -fsS "http://127.0.0.1:$port/api/sessions?limit=1" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["sessions"][0]["id"])')
project_path=$(curl -fsS "http://127.0.0.1:$port/api/projects?limit=1" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["projects"][0]["folder_path"])')
cat >"$work/routes.lua" <<EOF
local paths = {
  "/api/sessions?limit=50",
  "/api/sessions/$session",
  "/api/sessions/$session/messages?limit=200",
  "/api/projects?limit=50",
  "/api/projects/resolve?path=$project_path/src/lib",
}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[(i % #paths) + 1])
end
EOF

measure() {  # -> "rps p99_ms non2xx socket_errors"
  wrk -t"$threads" -c"$connections" -d"$duration" --timeout 10s --latency -s "$work/routes.lua" \
    "http://127.0.0.1:$port" |
    awk -v who=read_load_ingest -v fields="rps p99 bad errors" -f "$here/bench/wrk_summary.awk"
}

echo "wrk -t$threads -c$connections -d$duration on 127.0.0.1, $(nproc) hardware threads;" \
  "routes: session list, session, messages, project list, project resolve"
wrk -t"$threads" -c"$connections" -d1s -s "$work/routes.lua" "http://127.0.0.1:$port" >/dev/null
read -r ref_rps ref_p99 ref_bad ref_err < <(measure)
printf "%-22s %9.0f req/s p99 %8.3f ms  non-2xx %d  socket errors %d\n" \
  "without ingestion" "$ref_rps" "$ref_p99" "$ref_bad" "$ref_err"

incoming=$(count_files "$work/history-incoming")
before=$(sessions_total)
start=$(date +%s.%N)
for dir in "$work/history-incoming"/*/; do mv "$dir" "$work/incoming/"; done
read -r rps p99 bad err < <(measure)
after=$(sessions_total)
elapsed=$(python3 -c "import time; print(f'{time.time() - $start:.1f}')")
printf "%-22s %9.0f req/s p99 %8.3f ms  non-2xx %d  socket errors %d | ratio to without %.3f\n" \
  "during ingestion" "$rps" "$p99" "$bad" "$err" \
  "$(python3 -c "print($rps / $ref_rps if $ref_rps > 0 else 0)")"
echo "ingested during the loaded run: $((after - before)) of $incoming sessions in $elapsed s" \
  "($( [ $((after - before)) -lt "$incoming" ] && echo 'still ingesting at its end' ||
      echo 'ingestion ended inside the run'))"
faults=$(grep -c "task fault" "$work/ormelk.log" || true)
echo "task faults in the service log: $faults"
