#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice: a normal build and one
# with AddressSanitizer + UndefinedBehaviorSanitizer. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DRTS_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

echo "=== normal build ==="
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build ==="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DRTS_SANITIZE=ON -DRTS_BENCH=OFF
if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "=== fuzzing ==="
  bash tests/fuzz/run.sh
fi
