#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in a build
# of their own and runs each, seeded from its committed corpus, as many at once as there are cores;
# the wire-format codec targets share one of those places.
# The stage fuzzes for FUZZ_BUDGET seconds (by default 120), whatever the number of targets: the
# targets run in rounds of as many as there are cores, and each runs the budget divided by the rounds,
# never less than 10 s and never more than 120 s; FUZZ_SECONDS sets each target's time instead. Each
# target is given inputs up to the length its format needs (max_len_of), the symbol-file readers from
# their first input on (len_control_of). New inputs go to a scratch
# corpus, so the committed one only changes by hand; a crashing input is kept in
# build/fuzz/artifacts. Compiles go through ccache when it is there; line tables are all the debug
# information a crash report needs.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${FUZZ_BUILD_DIR:-build/fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
cores=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The codecs of the wire formats: small decoders that reach full coverage quickly, so they share
# one fuzzer's place (and its time) and run side by side in it.
codecs=(router_header l4_block service_header secure_frame cloud_header ns_reply serial_frame)
# Every other "<name>_fuzz.cpp" of tests/fuzz is a target of its own, seeded from tests/fuzz/corpus/<name>.
targets=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  [[ " ${codecs[*]} " == *" $name "* ]] || targets+=("$name")
done
# The longest input of each target: a router datagram with the link address in front of it, files
# of a realistic size for the symbol-file readers, and 4096 bytes for the messages of the others
# (each harness ignores what its format could never carry).
max_len_of() {
  case $1 in
    router_header) echo 1024 ;;
    router_receive) echo 1040 ;;
    legacy_symbols | sdb_reader) echo 1048576 ;;
    xml_symbols) echo 65536 ;;
    *) echo 4096 ;;
  esac
}
# libFuzzer lets its length limit grow slowly from the longest seed; the symbol-file readers must
# meet files of their whole length within the stage's few seconds, so theirs starts at it.
len_control_of() {
  case $1 in
    legacy_symbols | sdb_reader | xml_symbols) echo 0 ;;
    *) echo 100 ;;
  esac
}
# One place runs the codecs side by side; every other target has a place of its own.
places=$(( ${#targets[@]} + 1 ))
rounds=$(( (places + cores - 1) / cores ))
seconds=${FUZZ_SECONDS:-$(( ${FUZZ_BUDGET:-120} / rounds ))}
if [ -z "${FUZZ_SECONDS:-}" ]; then
  [ "$seconds" -lt 10 ] && seconds=10
  [ "$seconds" -gt 120 ] && seconds=120
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DRTS_FUZZ=ON -DRTS_SANITIZE=ON -DRTS_TESTS=OFF -DRTS_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only
all=("${targets[@]}" "${codecs[@]}")
cmake --build "$build" -j"$cores" --target "${all[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"
mkdir -p "$artifacts"
# One fuzzer: its own scratch corpus and working directory (the settings store's target makes a
# directory of its own and works there); its output goes to a log shown when it fails.
fuzz_one() {
  local name=$1
  mkdir -p "$work/$name/new"
  cd "$work/$name"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len="$(max_len_of "$name")" \
    -len_control="$(len_control_of "$name")" -timeout=10 \
    -artifact_prefix="$artifacts/" "$work/$name/new" "$root/tests/fuzz/corpus/$name" >"$work/$name.log" 2>&1
}
# The codec fuzzers side by side in one place; its log names each and holds the log of a failing one.
fuzz_codecs() {
  local name status=0
  local -a group=()
  for name in "${codecs[@]}"; do
    (fuzz_one "$name") &
    group+=($!)
  done
  local i=0
  for name in "${codecs[@]}"; do
    if wait "${group[$i]}"; then
      echo "fuzz_$name: $(grep -E '^Done [0-9]+ runs' "$work/$name.log" || echo finished)" >>"$work/codecs.log"
    else
      echo "fuzz_$name failed:" >>"$work/codecs.log"
      cat "$work/$name.log" >>"$work/codecs.log"
      status=1
    fi
    i=$((i + 1))
  done
  return $status
}
echo "fuzzing ${#targets[@]} targets and ${#codecs[@]} codecs for $seconds s each, up to $cores places at once ($rounds rounds)"
failed=0
pids=()
names=()
finish() { # waits for the oldest running fuzzer
  local status=0
  wait "${pids[0]}" || status=$?
  if [ "${names[0]}" = codecs ]; then
    cat "$work/codecs.log"
    [ "$status" -ne 0 ] && failed=1
  elif [ "$status" -ne 0 ]; then
    echo "fuzz_${names[0]} failed ($status):"
    cat "$work/${names[0]}.log"
    failed=1
  else
    echo "fuzz_${names[0]}: $(grep -E '^Done [0-9]+ runs' "$work/${names[0]}.log" || echo finished)"
  fi
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
}
for name in "${targets[@]}"; do
  [ "${#pids[@]}" -ge "$cores" ] && finish
  fuzz_one "$name" &
  pids+=($!)
  names+=("$name")
done
[ "${#pids[@]}" -ge "$cores" ] && finish
fuzz_codecs &
pids+=($!)
names+=(codecs)
while [ "${#pids[@]}" -gt 0 ]; do
  finish
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a fault; inputs in $artifacts"
  exit 1
fi
echo "fuzzing finished without a finding"
