#!/usr/bin/env bash
# Installs the build dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, the benchmarks included (compiled so none falls
# behind; they never run as tests), and runs every test under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${ORMELK_TEST_BUILD_DIR:-build-test}
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ormelk-ccache}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros}
# Clones in other folders share cached objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# -O1 with line tables keeps sanitizer builds quick on a two-core machine while
# still giving readable stack traces.
# A compiler warning in our own sources fails the build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DCMAKE_C_FLAGS="-O1 -g1" -DORMELK_SANITIZE=ON -DORMELK_BUILD_BENCH=ON -DORMELK_WERROR=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs"
