# Sourced by the benches that run the service against clients of their own,
# once per service binary given: `bench/NAME.sh [path/to/ormelk]
# [path/to/other/ormelk]`, the second binary (another build, say the one
# before a change) run in the same run. After
#
#   . "$(dirname "$0")/beside.sh" NAME SECONDS "$@"
#
# the script has `here` (bench/), `server_cpus` (SERVER_CPUS, 4-5),
# `client_cpus` (CLIENT_CPUS, 6-7), `bound` (SECONDS_EACH, else SECONDS),
# `binaries`, a fresh folder `work` removed at exit, `free_port`, and
# `stop_service`, which stops the service whose pid is in `pid`.

bench_name=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
server_cpus=${SERVER_CPUS:-4-5}
client_cpus=${CLIENT_CPUS:-6-7}
bound=${SECONDS_EACH:-$2}
binaries=("${3:-build-bench/ormelk}")
[ -z "${4:-}" ] || binaries+=("$4")
for tool in curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "$bench_name: $tool is missing" >&2; exit 1; }
done
for bin in "${binaries[@]}"; do
  [ -x "$bin" ] || { echo "$bench_name: no service binary at $bin" >&2; exit 1; }
done

work=$(mktemp -d "/tmp/$bench_name.XXXXXX")
pid=
stop_service() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=
}
trap 'stop_service; rm -rf "$work"' EXIT

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
