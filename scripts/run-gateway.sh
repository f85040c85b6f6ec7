#!/usr/bin/env bash
# Installs what is missing, builds the gateway and runs it in ./run with the shipped default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTS_TESTS=OFF -DRTS_BENCH=OFF
cmake --build build/release -j"$(nproc)" --target pelmoracontrol
mkdir -p run
[ -f run/Gateway.cfg ] || cp config/Gateway.cfg run/Gateway.cfg
cd run
exec ../build/release/pelmoracontrol "$@"
