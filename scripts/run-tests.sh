#!/usr/bin/env bash
# Installs what is missing, checks that every include runs down the floors of the include tree and
# that no byte layout is read by hand outside include/wire/ and that every settings key read is guarded
# or listed open, then builds and tests in four stages:
# the unit tests once, in a build with AddressSanitizer + UndefinedBehaviorSanitizer; the system
# tests in the release build, which also builds the benchmarks; the tests of the threaded core under
# ThreadSanitizer; then the fuzzers. Compiles go through ccache with its cache outside the clone, so
# a fresh clone in any folder reuses earlier compiles. Exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Installs what is missing and sets up the compiler cache and the configure lines (shared with the run
# command).
source scripts/build-env.sh
jobs=$(nproc)
# Many tests spend their time waiting for time-outs and peers: twice as many run at once as there
# are cores (the tests hold on a loaded machine).
test_jobs=$(( jobs * 2 ))
start=$(date +%s)

stage() {
  echo "=== $1 ($(( $(date +%s) - start )) s since start) ==="
}

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DRTS_WERROR=ON "${launcher[@]}" "$@"
  cmake --build "$dir" -j"$jobs"
}

# The set-up commands work in either order and again: in a copy of the sources, the run command's
# configure, the release stage's, the run command's again and the release stage's again must leave
# the release stage with its system tests and benchmarks (configure only: no compile).
setup_order_check() {
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  git ls-files -z | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$tmp"
  if ! (cd "$tmp" && source scripts/build-env.sh >/dev/null &&
        for round in 1 2; do
          "${gateway_configure[@]}" >/dev/null && "${release_configure[@]}" >/dev/null || exit 1
        done &&
        grep -qx 'RTS_TESTS:BOOL=ON' build/release/CMakeCache.txt &&
        grep -qx 'RTS_BENCH:BOOL=ON' build/release/CMakeCache.txt &&
        (cd build/release && ctest -N | grep ' system\.' >/dev/null)); then
    echo "the run command's configure leaves the test command's release stage without its tests" >&2
    return 1
  fi
}

stage "include floors, limits tables, wire reads, settings keys"
# Every include runs down the floors of scripts/include-floors.txt; the self-test first shows that
# the check fails on an upward include.
python3 scripts/check-include-floors.py --self-test
python3 scripts/check-include-floors.py
# Every row of every component's limits table names the constant the code applies; the self-test
# shows that a literal default or a constant the code does not use fails.
python3 scripts/check-limits.py --self-test
python3 scripts/check-limits.py
# Every byte layout read from outside goes through its codec in include/wire/: no fixed-offset or
# hand-written byte-order read elsewhere but the lines of scripts/wire-reads-allowed.txt; the
# self-test first shows that the check fails on each kind.
python3 scripts/check-wire-reads.py --self-test
python3 scripts/check-wire-reads.py
# Every settings key the code reads, at start or later (per session, per TLS context, per file, per
# serial port), is guarded against anonymous online writes or listed open with its reason; the
# self-test shows that an unlisted read on a per-session path fails.
python3 scripts/check-settings-keys.py --self-test
python3 scripts/check-settings-keys.py

stage "set-up commands in either order (configure only)"
setup_order_check

stage "AddressSanitizer + UndefinedBehaviorSanitizer build: unit tests"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DRTS_SANITIZE=ON -DRTS_TSAN=OFF -DRTS_TESTS=ON -DRTS_UNIT_TESTS=ON \
  -DRTS_UNIT_TEST_FILTER= -DRTS_BENCH=OFF -DRTS_SYSTEM_TESTS=OFF
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --no-tests=error --output-on-failure -j"$test_jobs" --timeout 600)

stage "release build: system tests, benchmarks"
# Of the unit tests only those run here that the sanitizer build must skip (its allocator stops the
# process on an impossible size, and its shadow memory is too large to lock).
"${release_configure[@]}"
cmake --build build/release -j"$jobs"
(cd build/release && ctest --no-tests=error --output-on-failure -j"$test_jobs" --timeout 600)

stage "ThreadSanitizer build (threaded core, cloud link, client library, router, block drivers, channels)"
# Only the tests of the threaded core run here: the whole suite under the thread sanitizer takes
# longer than the other builds together. Any report fails the test (exit code 66).
# The client library's direct-connection tests skip themselves here: their loader opens the runtime
# module with RTLD_DEEPBIND, which ThreadSanitizer refuses. The V3 and gateway-client tests against
# real gateway processes skip themselves too: this build makes no gateway binary. The gateway's
# shared-memory comm driver has no unit test program of its own; only the system tests of the release
# binary drive it.
tsan_tests=(test_CM test_CmpEventMgr test_CmpAsyncMgr test_CmpLog test_CmpMemPool test_SysCpuHandling test_SysMutex test_SysSem
  test_SysSemCount test_SysEvent test_SysTask test_CmpEdgeGateway test_CmpWebSocketClient test_CmpKelvorinth
  test_CmpRouter test_CmpBlkDrvUdp test_CmpBlkDrvTcp test_CmpBlkDrvCom test_CmpChannelMgr test_CmpChannelServer
  test_CmpChannelClient test_CmpKelvorinthGateway3 test_CmpKelvorinthV3 test_CmpTiqSdoClient test_CmpBlkDrvCanClient
  test_CmpGateway test_CmpGwClient test_CmpGwCommDrvTcp test_CmpGwClientCommDrvShm test_CmpSrv)
# -O1 with line tables only: the quickest build whose reports still name files and lines.
cmake -S . -B build/tsan -G Ninja -DRTS_WERROR=ON "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTS_TSAN=ON \
  -DRTS_SANITIZE=OFF -DRTS_TESTS=ON -DRTS_UNIT_TESTS=ON -DRTS_UNIT_TEST_FILTER= -DRTS_BENCH=OFF -DRTS_SYSTEM_TESTS=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
cmake --build build/tsan -j"$jobs" --target "${tsan_tests[@]}"
# Each program's tests carry its name as label; only the programs built here run.
labels=$(IFS='|'; echo "^(${tsan_tests[*]})\$")
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --no-tests=error --output-on-failure -j"$test_jobs" --timeout 600 -L "$labels")

if [ -f tests/fuzz/CMakeLists.txt ]; then
  stage "fuzzing"
  bash tests/fuzz/run.sh
fi
stage "all stages passed"
