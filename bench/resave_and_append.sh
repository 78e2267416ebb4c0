#!/usr/bin/env bash
# What a running ormelk makes of a transcript saved twice in quick succession,
# and what an append costs in memory.
#
#   bench/resave_and_append.sh BINARY [db|ephemeral] resave [TRIALS]
#   bench/resave_and_append.sh BINARY [db|ephemeral] append [MB]
#   bench/resave_and_append.sh BINARY [db|ephemeral] append-line [MB]
#   bench/resave_and_append.sh BINARY [db|ephemeral] appends [MB] [COUNT]
#
# resave: a stored transcript of about 2.7 MB is saved (temp file + rename)
# with other text, and saved again 200-229 ms later with a longer text, as an
# editor's two quick saves; once the service has settled, the session must
# hold exactly the second file. Prints how many trials left it mixed.
# append: a stored transcript of two records gets MB megabytes of ordinary
# records appended (append-line: one record of MB megabytes); prints the peak
# RSS growth (VmHWM minus the RSS before the append) over the appended bytes.
# appends: the same MB in COUNT appends (default 10), each stored before the
# next; above 8 MiB each is read in pieces.
#
# The in-memory store keeps up to 1,000,000 messages per session here, so
# that every message stays to be checked, save in the appends mode, which
# runs with the service's default cap (50) as a user's service does.
# ORMELK_BENCH_CAP=N sets the cap of any mode. The appended records carry
# 560 bytes of text each, those of the appends mode 4,700 (about 20,000
# records in 95 MB, as long transcripts have); ORMELK_BENCH_TEXT=N sets it.
#
# BINARY is an ormelk build (a Release build gives the figures that count).
set -euo pipefail

bin=${1:?usage: resave_and_append.sh BINARY [db|ephemeral] resave|append|append-line|appends [N] [COUNT]}
storage=${2:-db}
mode=${3:-resave}
amount=${4:-}
count=${5:-}
default_cap=1000000
[ "$mode" = appends ] && default_cap=50
cap=${ORMELK_BENCH_CAP:-$default_cap}
default_text=560
[ "$mode" = appends ] && default_text=4700
text_bytes=${ORMELK_BENCH_TEXT:-$default_text}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "resave_and_append: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "resave_and_append: $bin is not a program" >&2; exit 1; }

work=$(mktemp -d /tmp/resave-append.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.dovra" "$work/watch/-home-bench-resave"
cat >"$work/home/.dovra/config.toml" <<CONFIG
storage = "$storage"

[server]
host = "127.0.0.1"
port = $port
mdns_enabled = false

[ephemeral]
max_messages_per_session = $cap

[[watch]]
path = "$work/watch"
CONFIG

env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
  HOME="$work/home" NO_COLOR=1 DOVRA_LOG=warn "$bin" -c "$work/home/.dovra/config.toml" \
  2>>"$work/ormelk.log" &
pid=$!
for _ in $(seq 1 400); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done

python3 - "$mode" "$amount" "$work/watch/-home-bench-resave" "$port" "$pid" "$storage" "$count" "$text_bytes" <<'PY'
import json, os, sys, time, urllib.request

mode, amount, folder, port, pid, storage, count, text_bytes = sys.argv[1:9]
filler = "y" * int(text_bytes)
base = f"http://127.0.0.1:{port}/api"

def get(path):
    try:
        with urllib.request.urlopen(base + path, timeout=30) as r:
            return json.load(r)
    except Exception:
        return None

def record(sid, n, text):
    return json.dumps({"type": "user", "sessionId": sid, "uuid": f"u{n}",
                       "timestamp": "2026-02-10T22:%02d:%02d.000Z" % (n // 60 % 60, n % 60),
                       "message": {"role": "user", "content": text}}) + "\n"

def transcript(sid, lines, word):
    filler = "x" * 560
    return "".join(record(sid, n, f"{word} {n} {filler}") for n in range(lines))

def save(path, text):
    staged = path + ".tmp"
    with open(staged, "w") as out:
        out.write(text)
    os.rename(staged, path)

def wait_count(sid, count, limit):
    end = time.time() + limit
    while time.time() < end:
        s = get(f"/sessions/{sid}")
        if s and s.get("message_count") == count:
            return True
        time.sleep(0.05)
    return False

def status(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0

if mode == "resave":
    trials = int(amount or 20)
    lines = 4200  # about 2.7 MB
    mixed = 0
    for t in range(trials):
        sid = f"6d0e0a4c-0000-4000-8000-{t:012d}"
        path = os.path.join(folder, sid + ".jsonl")
        save(path, transcript(sid, lines, "zeroth"))
        if not wait_count(sid, lines, 30):
            sys.exit(f"resave: trial {t}: first file not stored")
        time.sleep(0.5)
        save(path, transcript(sid, lines, "firstsv"))
        time.sleep((200 + t % 30) / 1000)
        save(path, transcript(sid, lines + 5, "secondsv"))
        ok = wait_count(sid, lines + 5, 5)
        time.sleep(1.0)  # later events of the same saves settle
        msgs = (get(f"/sessions/{sid}/messages?limit=100000") or {}).get("messages", [])
        good = ok and len(msgs) == lines + 5 and all(
            "secondsv" in (m.get("content_preview") or "") for m in msgs)
        if not good:
            mixed += 1
    print(f"{storage}: resave: {mixed} of {trials} sessions mixed after two saves 200-229 ms apart")
else:
    mb = int(amount or (300 if mode == "append-line" else 95))
    sid = "6d0e0a4c-0000-4000-8000-00000000a000"
    path = os.path.join(folder, sid + ".jsonl")
    save(path, record(sid, 0, "first question") + record(sid, 1, "second question"))
    if not wait_count(sid, 2, 30):
        sys.exit("append: first part not stored")
    time.sleep(0.5)
    before = status("VmRSS")
    if mode == "appends":
        pieces = int(count or 10)
        n, written = 2, 0
        for piece in range(pieces):
            with open(path, "a") as out:
                while written < mb * 1000 * 1000 * (piece + 1) // pieces:
                    line = record(sid, n, f"appended question {n} " + filler)
                    out.write(line)
                    written += len(line)
                    n += 1
            if not wait_count(sid, n, 600):
                sys.exit(f"appends: append {piece + 1} not stored")
        peak = status("VmHWM")
        grown = (peak - before) / 1024
        print(f"{storage}: {pieces} appends of {mb} MB in all: RSS before {before / 1024:.1f} MiB, "
              f"peak {peak / 1024:.1f} MiB, growth {grown:.0f} MiB = "
              f"{grown * 1048576 / (mb * 1e6):.2f} x the appended bytes")
        sys.exit(0)
    with open(path, "a") as out:
        if mode == "append":
            n, written = 2, 0
            while written < mb * 1000 * 1000:
                line = record(sid, n, f"appended question {n} " + filler)
                out.write(line)
                written += len(line)
                n += 1
            expected = n
        else:
            words = ("build test parser session storage index query commit error "
                     "function class const import export config watcher server ").split()
            chunk = " ".join(words[i % len(words)] for i in range(1 << 16)) + " "
            head = record(sid, 2, "\0")
            cut = head.index("\\u0000")
            out.write(head[:cut])
            need = mb * 1000 * 1000
            while need > 0:
                piece = chunk[:need]
                out.write(piece)
                need -= len(piece)
            out.write(head[cut + 6:])
            expected = 3
        out.write(record(sid, expected, "last question"))
    appended = os.path.getsize(path)
    if not wait_count(sid, expected + 1, 600):
        sys.exit("append: appended part not stored")
    peak = status("VmHWM")
    grown = (peak - before) / 1024
    print(f"{storage}: {mode} {mb} MB: RSS before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
          f"growth {grown:.0f} MiB = {grown * 1048576 / (mb * 1e6):.2f} x the appended bytes")
PY
