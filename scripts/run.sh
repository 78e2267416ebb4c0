#!/usr/bin/env bash
# Installs the build dependencies, builds the service (not the tests) and runs
# it on its defaults, writing the default configuration first when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DORMELK_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"

config="$HOME/.dovra/config.toml"
if [ ! -e "$config" ]; then
  ./build/ormelk --init
fi
exec ./build/ormelk "$@"
