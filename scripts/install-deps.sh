#!/usr/bin/env bash
# Installs the Debian packages the gateway, its tests and benchmarks need; does nothing when all are there.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config libssl-dev openssl libexpat1-dev libgtest-dev libgmock-dev
      libbenchmark-dev libmsgpack-dev libxml2-utils python3 python3-cryptography python3-websockets socat clang libclang-rt-dev iproute2 procps util-linux
      ccache)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Waits for another package run that holds the lock instead of failing at once.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
