#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice: a normal build and one
# with AddressSanitizer + UndefinedBehaviorSanitizer; then the tests of the threaded core under
# ThreadSanitizer. Exits non-zero when any test fails.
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
echo "=== ThreadSanitizer build (manager, events, async jobs, logger, pools, locks, tasks) ==="
# Only the tests of the threaded core run here: the whole suite under the thread sanitizer takes
# longer than the other two builds together. Any report fails the stage (exit code 66).
# The client library's direct-connection tests skip themselves here: their loader opens the runtime
# module with RTLD_DEEPBIND, which ThreadSanitizer refuses.
tsan_tests=(test_CM test_CmpEventMgr test_CmpAsyncMgr test_CmpLog test_CmpMemPool test_SysMutex test_SysSem
  test_SysSemCount test_SysEvent test_SysTask test_CmpEdgeGateway test_CmpWebSocketClient test_CmpKelvorinth
  test_CmpRouter test_CmpBlkDrvUdp test_CmpBlkDrvTcp test_CmpBlkDrvCom test_CmpChannelMgr test_CmpChannelServer
  test_CmpChannelClient)
tsan_start=$(date +%s)
root=$PWD
# -O1 with line tables only: the quickest build whose reports still name files and lines.
cmake -S . -B build/tsan -G Ninja -DRTS_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTS_TSAN=ON -DRTS_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
cmake --build build/tsan -j"$jobs" --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  (cd build/tsan && RTS_SOURCE_DIR="$root" RTS_BINARY_DIR="$root/build/tsan" \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 timeout 600 "./$t" --gtest_brief=1)
done
echo "ThreadSanitizer stage: $(( $(date +%s) - tsan_start )) s"
if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "=== fuzzing ==="
  bash tests/fuzz/run.sh
fi
