#!/usr/bin/env bash
# Device echoes per second: a second gateway process (the ServiceBenchModule) logs in on 1 and on 4
# UDP channels on the loopback and keeps one 64-byte echo (group 1, service 5) in flight per channel
# for the given seconds; the module then sends the same request and reply sizes as raw UDP datagrams
# on the same loopback, one flow per channel. The loopback's rate swings widely on a shared machine,
# so both sides run interleaved for the given number of rounds, and the medians are printed with each
# round's ratio (aim >= 0.25 with the layer-7 server's AsyncServices=1), and the same with
# AsyncServices=0 (the fourth argument limits the AsyncServices values, e.g. "1"). Needs root
# (unshare -n).
# Usage: bench/device_requests.sh [build dir] [seconds] [rounds] [AsyncServices values]
set -euo pipefail
bench_name=device_requests
. "$(dirname "$0")/service_bench_common.sh"
service_bench_setup "$@"
rounds="${3:-5}"
async_values="${4:-1 0}"

median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

for async in $async_values; do
    service_bench_server "[CmpSrv]\nAsyncServices=$async\n"
    for channels in 1 4; do
        echoes=() raws=() ratios=()
        for ((round = 1; round <= rounds; round++)); do
            service_bench_client "Mode=echo\nChannels=$channels"
            echoes+=("$(service_bench_rate "$client_lines" "plain echo")")
            raws+=("$(service_bench_rate "$client_lines" "raw udp")")
            ratios+=("$(service_bench_ratio "${echoes[-1]}" "${raws[-1]}")")
        done
        aim=""
        [ "$async" = 1 ] && aim=" (aim >= 0.25)"
        echo "AsyncServices=$async, $channels channel(s), median of $rounds rounds: $(median "${echoes[@]}") echoes per second, raw UDP $(median "${raws[@]}") per second, ratio $(median "${ratios[@]}")$aim; rounds: ${ratios[*]}"
    done
done
