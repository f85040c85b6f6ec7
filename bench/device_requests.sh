#!/usr/bin/env bash
# Device echoes per second: a second gateway process (the ServiceBenchModule) logs in on 1 and on 4
# UDP channels on the loopback and keeps one 64-byte echo (group 1, service 5) in flight per channel
# for the given seconds; the module then sends the same request and reply sizes as raw UDP datagrams
# on the same loopback, one flow per channel. Prints the rates and ratios (aim >= 0.25 with the
# layer-7 server's AsyncServices=1), and the same with AsyncServices=0. Needs root (unshare -n).
# Usage: bench/device_requests.sh [build dir] [seconds]
set -euo pipefail
bench_name=device_requests
. "$(dirname "$0")/service_bench_common.sh"
service_bench_setup "$@"

for async in 1 0; do
    service_bench_server "[CmpSrv]\nAsyncServices=$async\n"
    for channels in 1 4; do
        service_bench_client "Mode=echo\nChannels=$channels"
        lines="$client_lines"
        echoes="$(service_bench_rate "$lines" "plain echo")"
        raw="$(service_bench_rate "$lines" "raw udp")"
        aim=""
        [ "$async" = 1 ] && aim=" (aim >= 0.25)"
        echo "AsyncServices=$async, $channels channel(s): $echoes echoes per second, raw UDP $raw per second, ratio $(service_bench_ratio "$echoes" "$raw")$aim"
    done
done
