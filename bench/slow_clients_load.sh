#!/usr/bin/env bash
# Slow-client load: the service on loopback beside clients that hold its
# connections without finishing a request, with GET /health tried beside
# them. One line per scenario (bench/slow_clients_load.py says what each
# does and how to add one):
#   health   GET /health alone, the figure to compare with;
#   trickle  1,100 connections that send a whole POST header and then one
#            body byte every 3 s, coming back when closed, beside GET /health.
#
#   bench/slow_clients_load.sh [BUILD_DIR] [SCENARIO...]   (default: health trickle)
#
# BUILD_DIR holds ormelk, built for example with
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMELK_BUILD_BENCH=ON
#   ninja -C build-bench ormelk
# Tunables: CONNECTIONS (1100), GAP (3 s between body bytes), DURATION (20 s
# of probes), PROBE_EVERY (0.25 s), API_KEY (none: the default configuration;
# set it to have the service check a key), STORAGE (ephemeral or db),
# SERVER_CPUS (4-5: the service) and CLIENT_CPUS (6-7: the clients). The
# descriptor limit is raised for both sides (each needs one per connection);
# SERVICE_FILES then starts the service under that soft limit instead (1024,
# Debian's default: the service raises it itself where the hard limit lets
# it), SERVICE_FILES_HARD under that hard limit too.
set -euo pipefail

build=${1:-build-bench}
shift || true
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(health trickle)
storage=${STORAGE:-ephemeral}
server_cpus=${SERVER_CPUS:-4-5}
client_cpus=${CLIENT_CPUS:-6-7}
connections=${CONNECTIONS:-1100}
ours_bin="$build/ormelk"
here=$(cd "$(dirname "$0")/.." && pwd)

for tool in curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "slow_clients_load: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$ours_bin" ] || { echo "slow_clients_load: $ours_bin not built" >&2; exit 1; }

# The service holds up to 1,024 connections and the clients hold theirs.
want_files=$((connections + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_files" ]; then
  ulimit -n "$want_files" 2>/dev/null ||
    { echo "slow_clients_load: needs ulimit -n $want_files (hard limit $(ulimit -Hn))" >&2; exit 1; }
fi

work=$(mktemp -d /tmp/slow-clients-load.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home/.dovra"
{
  echo "storage = \"$storage\""
  echo "data_dir = \"$work/home/data\""
  echo
  echo "[server]"
  echo "host = \"127.0.0.1\""
  echo "port = $port"
  echo "mdns_enabled = false"
  [ -z "${API_KEY:-}" ] || echo "api_key = \"$API_KEY\""
} >"$work/home/.dovra/config.toml"
chmod 600 "$work/home/.dovra/config.toml"

(
  [ -z "${SERVICE_FILES:-}" ] || ulimit -Sn "$SERVICE_FILES"
  [ -z "${SERVICE_FILES_HARD:-}" ] || ulimit -Hn "$SERVICE_FILES_HARD"
  exec env -u DOVRA_SERVER_HOST -u DOVRA_SERVER_PORT -u DOVRA_SERVER_API_KEY -u DOVRA_DATA_DIR \
    -u DOVRA_CONFIG_READONLY HOME="$work/home" NO_COLOR=1 \
    taskset -c "$server_cpus" "$ours_bin" -c "$work/home/.dovra/config.toml" --port "$port" 2>"$work/ormelk.log"
) &
pid=$!
for _ in $(seq 1 200); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done
curl -fsS -o /dev/null "http://127.0.0.1:$port/health" ||
  { echo "slow_clients_load: no answer from the service" >&2; cat "$work/ormelk.log" >&2; exit 1; }

key=none
[ -z "${API_KEY:-}" ] || key=set
files=$(awk '/^Max open files/ { print $4 ":" $5 }' "/proc/$pid/limits")
echo "service on 127.0.0.1:$port (cores $server_cpus, storage $storage, API key $key, open files $files), clients on $client_cpus"
CONNECTIONS=$connections taskset -c "$client_cpus" python3 "$here/bench/slow_clients_load.py" \
  "$port" "$pid" "${scenarios[@]}"
warnings=$(grep -c "Failed to accept" "$work/ormelk.log" || true)
echo "service log: $warnings accept warnings; $(grep -m1 -o "Open files limit.*" "$work/ormelk.log" || echo "no open-files line")"
