#!/usr/bin/env bash
# Sentence-encoder benchmark: bench_encoder (our encoder on OpenBLAS) and the
# same model in PyTorch (bench/encoder_torch.py) on the same random weights of
# the real model's shape and the same inputs, in one run. Prints each side's
# lines, then one line per column with both best rates and the ratio ours/torch.
#
#   bench/encoder_bench.sh [BUILD_DIR]
#
# BUILD_DIR holds bench/bench_encoder, built for example with
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMELK_BUILD_BENCH=ON
#   ninja -C build-bench bench_encoder
# PyTorch comes from Debian's python3-torch, which this script installs when
# it is missing (as root); it is no dependency of the service or its tests.
# Tunables: SECONDS_PER_FIGURE (5), ROUNDS (3), BENCH_CPUS (2,3: both sides
# run on the same two cores). PyTorch runs with OMP_WAIT_POLICY=PASSIVE, its
# fastest setting on a shared machine.
set -euo pipefail

build=${1:-build-bench}
seconds=${SECONDS_PER_FIGURE:-5}
cpus=${BENCH_CPUS:-2,3}
rounds=${ROUNDS:-3}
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

# Rounds alternate the two sides so that both meet the same machine load;
# each column keeps its best round.
for round in $(seq "$rounds"); do
  taskset -c "$cpus" "$bin" "$work" "$seconds" | tee "$work/ours-$round.txt"
  OPENBLAS_NUM_THREADS=2 OMP_NUM_THREADS=2 OMP_WAIT_POLICY=PASSIVE taskset -c "$cpus" \
    /usr/bin/python3 "$(dirname "$0")/encoder_torch.py" "$work" "$seconds" | tee "$work/torch-$round.txt"
done

python3 - "$work" "$rounds" <<'PY'
import re, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def best(name):
    out = {}
    for r in range(1, rounds + 1):
        for line in open(f"{work}/{name}-{r}.txt"):
            m = re.search(r"batch=(\d+) threads=(\d+) texts_per_s=([\d.]+)", line)
            if m:
                key = (int(m[1]), int(m[2]))
                out[key] = max(out.get(key, 0.0), float(m[3]))
    return out
ours, torch = best("ours"), best("torch")
for key in sorted(ours):
    print(f"best batch={key[0]} threads={key[1]} ours={ours[key]:.2f} torch={torch[key]:.2f} "
          f"ours/torch={ours[key] / torch[key]:.2f} texts/s")
PY
