#!/usr/bin/env bash
# Sentence-encoder benchmark: bench_encoder (our encoder on OpenBLAS) and the
# same model in PyTorch (bench/encoder_torch.py) on the same random weights of
# the real model's shape and the same inputs, in one run. Prints each side's
# lines, then one line per column with the ratio ours/torch.
#
#   bench/encoder_bench.sh [BUILD_DIR]
#
# BUILD_DIR holds bench/bench_encoder, built for example with
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMELK_BUILD_BENCH=ON
#   ninja -C build-bench bench_encoder
# PyTorch comes from Debian's python3-torch, which this script installs when
# it is missing (as root); it is no dependency of the service or its tests.
# Tunables: SECONDS_PER_FIGURE (5), BENCH_CPUS (2,3: both sides run on the
# same two cores).
set -euo pipefail

build=${1:-build-bench}
seconds=${SECONDS_PER_FIGURE:-5}
cpus=${BENCH_CPUS:-2,3}
bin="$build/bench/bench_encoder"
[ -x "$bin" ] || { echo "encoder_bench: $bin not built" >&2; exit 1; }

if ! /usr/bin/python3 -c 'import torch, numpy' 2>/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "encoder_bench: python3-torch is missing; install it as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends python3-torch python3-numpy
fi

work=$(mktemp -d /tmp/encoder-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

taskset -c "$cpus" "$bin" "$work" "$seconds" | tee "$work/ours.txt"
OPENBLAS_NUM_THREADS=2 OMP_NUM_THREADS=2 OMP_WAIT_POLICY=PASSIVE taskset -c "$cpus" \
  /usr/bin/python3 "$(dirname "$0")/encoder_torch.py" "$work" "$seconds" | tee "$work/torch.txt"

python3 - "$work" <<'PY'
import re, sys
work = sys.argv[1]
def rates(name):
    out = {}
    for line in open(f"{work}/{name}.txt"):
        m = re.search(r"batch=(\d+) threads=(\d+) texts_per_s=([\d.]+)", line)
        if m:
            out[(int(m[1]), int(m[2]))] = float(m[3])
    return out
ours, torch = rates("ours"), rates("torch")
for key in sorted(ours):
    print(f"ratio batch={key[0]} threads={key[1]} ours/torch={ours[key] / torch[key]:.2f}")
PY
