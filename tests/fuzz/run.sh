#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in a build
# of their own and runs the tag reader's fuzzer for 60 seconds, seeded from the committed corpus.
# New inputs go to a scratch corpus, so the committed one only changes by hand; a crashing input is
# kept in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DRTS_FUZZ=ON -DRTS_SANITIZE=ON -DRTS_TESTS=OFF -DRTS_BENCH=OFF
cmake --build "$build" --target fuzz_btag_reader -j"$(nproc)"
cmake --build "$build" --target fuzz_online_services -j"$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"
mkdir -p "$artifacts"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/tests/fuzz/fuzz_btag_reader" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$artifacts/" "$work" tests/fuzz/corpus/btag_reader
# The INI database and settings store: each input becomes a configuration file in the target's
# own scratch directory, which is its working directory, so every path given to it is absolute.
cmake --build "$build" --target fuzz_settings_store -j"$(nproc)"
mkdir -p "$work/settings_store"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$PWD/$build/tests/fuzz/fuzz_settings_store" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$PWD/$artifacts/" "$work/settings_store" "$PWD/tests/fuzz/corpus/settings_store"
online_work=$(mktemp -d)
trap 'rm -rf "$work" "$online_work"' EXIT
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/tests/fuzz/fuzz_online_services" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$artifacts/" "$online_work" tests/fuzz/corpus/online_services
# The binary symbol file reader, seeded with files of the independent writer (tests/peers/sdb_writer.py).
cmake --build "$build" --target fuzz_sdb_reader -j"$(nproc)"
sdb_work=$(mktemp -d)
trap 'rm -rf "$work" "$online_work" "$sdb_work"' EXIT
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/tests/fuzz/fuzz_sdb_reader" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$artifacts/" "$sdb_work" tests/fuzz/corpus/sdb_reader
echo "fuzzing finished without a finding"
