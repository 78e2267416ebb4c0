#!/usr/bin/env bash
# Sentence-encoder benchmark: bench_encoder (our encoder), the same model in
# PyTorch (bench/encoder_torch.py) and in ONNX Runtime (bench/encoder_ort.js,
# onnxruntime-node on the model exported by bench/encoder_onnx_export.py), on
# the same random weights of the real model's shape and the same inputs, in
# one run. Prints each side's lines, then one line per column with the best
# rates and the ratios ours/torch and ours/onnxruntime.
#
#   bench/encoder_bench.sh [BUILD_DIR]
#
# BUILD_DIR holds bench/bench_encoder, built for example with
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMELK_BUILD_BENCH=ON
#   ninja -C build-bench bench_encoder
# PyTorch comes from Debian's python3-torch, which this script installs when
# it is missing (as root); onnxruntime-node@1.30.0 is installed from npm into
# the run's scratch folder (--ignore-scripts: its install script downloads
# what the package already holds). Neither is a dependency of the service or
# its tests.
# Before any ONNX Runtime timing its outputs are checked against PyTorch's
# (at most 1e-4 apart). Tunables: SECONDS_PER_FIGURE (5), ROUNDS (3),
# BENCH_CPUS (2,3: every side runs on the same two cores), KERNEL (our
# matrix-product kernel: by default the widest the processor runs, as in the
# service; KERNEL=avx2 runs the AVX2 one on a processor with AVX-512, for the
# figures of processors without it; KERNEL=none runs CBLAS). PyTorch runs
# with OMP_WAIT_POLICY=PASSIVE, its fastest setting on a shared machine. Each
# round prints the machine's load first, and ours the kernel it ran.
set -euo pipefail

build=${1:-build-bench}
seconds=${SECONDS_PER_FIGURE:-5}
cpus=${BENCH_CPUS:-2,3}
rounds=${ROUNDS:-3}
kernel=${KERNEL:-}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench/bench_encoder"
[ -x "$bin" ] || { echo "encoder_bench: $bin not built" >&2; exit 1; }
command -v npm >/dev/null && command -v node >/dev/null ||
  { echo "encoder_bench: node and npm are needed for the ONNX Runtime column" >&2; exit 1; }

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
npm install --silent --ignore-scripts --no-audit --no-fund --prefix "$work/ort" \
  onnxruntime-node@1.30.0 >/dev/null

# Rounds alternate the three sides so that all meet the same machine load;
# each column keeps its best round.
for round in $(seq "$rounds"); do
  echo "round $round load:$(uptime | sed 's/.*load average://')"
  taskset -c "$cpus" "$bin" "$work" "$seconds" ${kernel:+"$kernel"} | tee "$work/ours-$round.txt"
  if [ "$round" -eq 1 ]; then
    /usr/bin/python3 "$here/encoder_onnx_export.py" "$work" 2>"$work/export.log" ||
      { cat "$work/export.log" >&2; exit 1; }
    node "$here/encoder_ort.js" "$work/ort" "$work" check
    /usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
work = sys.argv[1]
ort, torch, ours = (np.fromfile(f"{work}/{n}.bin", dtype=np.float32) for n in ("ort", "torch", "ours"))
diff = float(np.abs(ort - torch).max())
print(f"ort max_abs_diff_vs_torch={diff:.3g} max_abs_diff_vs_ours={np.abs(ort - ours).max():.3g}")
if not diff <= 1e-4:
    sys.exit("encoder_bench: ONNX Runtime's outputs differ from PyTorch's")
PY
  fi
  OPENBLAS_NUM_THREADS=2 OMP_NUM_THREADS=2 OMP_WAIT_POLICY=PASSIVE taskset -c "$cpus" \
    /usr/bin/python3 "$here/encoder_torch.py" "$work" "$seconds" | tee "$work/torch-$round.txt"
  taskset -c "$cpus" node "$here/encoder_ort.js" "$work/ort" "$work" "$seconds" |
    tee "$work/ort-$round.txt"
done

/usr/bin/python3 - "$work" "$rounds" <<'PY'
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
ours, torch, ort = best("ours"), best("torch"), best("ort")
for key in sorted(ours):
    print(f"best batch={key[0]} threads={key[1]} ours={ours[key]:.2f} torch={torch[key]:.2f} "
          f"onnxruntime={ort[key]:.2f} ours/torch={ours[key] / torch[key]:.2f} "
          f"ours/onnxruntime={ours[key] / ort[key]:.2f} texts/s")
PY
