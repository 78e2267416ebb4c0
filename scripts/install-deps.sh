#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need. Idempotent; run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libfmt-dev
  libicu-dev libonig-dev libopenblas-dev libcurl4-openssl-dev
  libnghttp2-dev libjemalloc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl python3 procps iproute2 util-linux wrk
  python3-zeroconf python3-jsonschema python3-yaml avahi-daemon
  nghttp2-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
