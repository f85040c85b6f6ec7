#!/usr/bin/env bash
# Device echoes per second of the local-router V3 connection against the engineering-tool module
# and raw UDP, in the same run: a serving gateway (node 0001 on the loopback), then a second
# gateway with the ServiceBenchModule keeping one 64-byte echo (group 1, service 5) in flight on
# one channel and the same sizes as raw UDP datagrams, then bench_v3_device_echo doing the same
# through CPLCComYOVA3 and SendService. Prints the rates and ratios (aims: >= 0.8 of the module,
# >= 0.25 of raw UDP). Needs root (unshare -n).
# Usage: bench/v3_device_echo.sh [build dir] [seconds]
set -euo pipefail
bench_name=v3_device_echo
. "$(dirname "$0")/service_bench_common.sh"
service_bench_setup "$@"
if [ ! -x "$build/bench_v3_device_echo" ]; then
    echo "$bench_name: build bench_v3_device_echo in $build first" >&2
    exit 1
fi

service_bench_server "[CmpSrv]\nAsyncServices=1\n"
service_bench_client "Mode=echo\nChannels=1"
module="$(service_bench_rate "$client_lines" "plain echo")"
raw="$(service_bench_rate "$client_lines" "raw udp")"

mkdir -p "$work/v3"
(cd "$work/v3" && exec "$build/bench_v3_device_echo" 0001 "$seconds" > out.txt 2>&1) &
v3_pid=$!
bench_track_pid "$v3_pid"
if ! service_bench_wait_end $((3 * seconds + 60)) "$v3_pid" "bench_v3_device_echo"; then
    echo "$bench_name: the V3 connection did not echo" >&2
    tail -5 "$work/v3/out.txt" >&2
    exit 1
fi
v3="$(sed -n 's/^CPLCComYOVA3 echo: \([0-9.]*\) per second/\1/p' "$work/v3/out.txt" | head -1)"
echo "module: $module echoes per second, raw UDP: $raw per second, CPLCComYOVA3: $v3 per second"
echo "CPLCComYOVA3 / module: $(service_bench_ratio "$v3" "$module") (aim >= 0.8)"
echo "CPLCComYOVA3 / raw UDP: $(service_bench_ratio "$v3" "$raw") (aim >= 0.25)"
