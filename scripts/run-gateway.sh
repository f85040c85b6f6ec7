#!/usr/bin/env bash
# Installs what is missing, builds the gateway in build/gateway (a folder of its own, so that the test
# command's build/release keeps its tests) and runs it in ./run with the shipped default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-env.sh
"${gateway_configure[@]}"
cmake --build build/gateway -j"$(nproc)" --target pelmoracontrol
mkdir -p run
[ -f run/Gateway.cfg ] || cp config/Gateway.cfg run/Gateway.cfg
cd run
exec ../build/gateway/pelmoracontrol "$@"
