#!/usr/bin/env bash
# Message searches while transcripts are being written: eight clients ask
# POST /api/search (ROUTE=post) or GET /api/sessions/:id/search (ROUTE=session)
# one request at a time each for 60 s, with a query that matches nothing or a
# few words and a 5 s client limit, while five stored transcripts grow every
# 20 ms. Prints the requests, their answers by status and the unanswered
# (goal: 0), and the service's descriptors and CLOSE-WAIT sockets before, at
# the end and 10 s after the clients closed (goal: back where they were, 0).
#
#   bench/search_answers_load.sh [BUILD_DIR]
#
# BUILD_DIR holds an ormelk (default build-bench). The service runs on
# SERVER_CORES (0-1: two cores, so two readers for eight clients, as on the
# heavy user's machine). Tunables: ROUTE (post), CLIENTS (8), DURATION (60),
# LIMIT (5), SESSIONS (5), MEGABYTES (2).
set -euo pipefail

build=${1:-build-bench}
bin="$build/ormelk"
here=$(cd "$(dirname "$0")/.." && pwd)

for tool in curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "search_answers: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "search_answers: $bin not built" >&2; exit 1; }

work=$(mktemp -d /tmp/search-answers.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.dovra" "$work/watched"
python3 "$here/scripts/gen_history.py" "$work/history" --seed 7 \
  --sessions "${SESSIONS:-5}" --megabytes "${MEGABYTES:-2}" --projects 1 >/dev/null
find "$work/history" -mindepth 2 -type d -exec rm -rf {} + 2>/dev/null || true
cat >"$work/home/.dovra/config.toml" <<EOF
[server]
host = "127.0.0.1"
port = $port
mdns_enabled = false

[[watch]]
path = "$work/watched"

[ai]
enabled = false
EOF
chmod 600 "$work/home/.dovra/config.toml"

env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
  HOME="$work/home" PATH=/usr/bin:/bin NO_COLOR=1 DOVRA_LOG=warn \
  taskset -c "${SERVER_CORES:-0-1}" "$bin" -c "$work/home/.dovra/config.toml" 2>"$work/ormelk.log" &
pid=$!
for _ in $(seq 1 200); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done

# The transcripts are moved in whole and waited for until every one is stored.
files=$(find "$work/history" -mindepth 2 -maxdepth 2 -name '*.jsonl' | wc -l)
for dir in "$work/history"/*/; do mv "$dir" "$work/watched/"; done
for _ in $(seq 1 600); do
  stored=$(curl -fsS "http://127.0.0.1:$port/api/sessions?limit=1" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])')
  [ "$stored" -ge "$files" ] && break
  sleep 0.1
done
session=$(basename "$(find "$work/watched" -name "*.jsonl" | head -1)" .jsonl)
echo "stored $stored of $files transcripts; service pid $pid"

python3 "$here/bench/search_answers_clients.py" "$port" "$pid" "$work/watched" "$session" \
  --route "${ROUTE:-post}" --clients "${CLIENTS:-8}" --seconds "${DURATION:-60}" \
  --limit "${LIMIT:-5}"
# A search whose completion was lost shows as this fault line of its worker.
echo "task faults: $(grep -c 'task fault: co_await: Operation canceled' "$work/ormelk.log" || true)"
