#!/usr/bin/env bash
# Every figure of the README's figure table in one command. Each round runs every benchmark program
# once, one program after the other; a program measures ours and then its baseline in the same run,
# so over the rounds ours and the baseline alternate (ours, baseline, ours, ...) under the same
# load. Prints, per figure, the minimum / median / maximum over the rounds and the 1-minute load
# averages read before its runs. A program that fails (non-zero exit, or a figure missing from its
# output) is named with the end of its output and makes the command exit non-zero after the other
# figures were printed. Every program ends what it started and removes what it made; this script
# removes its own folder on every way out. Needs root (the gateway programs and scripts run in
# namespaces of their own). Each figure's aim is printed beside it, with "met" or "missed" for the
# median.
# Usage: bench/figures.sh BUILD [ROUNDS]   (BUILD: a release build with -DRTS_BENCH=ON; ROUNDS 3)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: bench/figures.sh BUILD [ROUNDS]" >&2
    exit 2
fi
build="$(realpath "$1")"
rounds="${2:-3}"
seconds=5 # per measurement of the gateway scripts, as in the table
tcp_seconds=2 # per measurement of bench/gateway_tcp.sh: it makes eight of them (1, 32 and 100 tools,
              # ours and the raw echo, then two on one tool); at 2 s each holds 10^5 round trips
work="$(mktemp -d /tmp/figures-XXXXXX)"
trap 'rm -rf -- "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
export RTS_SOURCE_DIR="$here"

# isolated PROGRAM [ARGS...]: runs a benchmark program that starts a gateway beside it in a network
# namespace of its own (loopback up) and a mount namespace with a /dev/shm of its own.
isolated() {
    unshare -n -m --propagation private /bin/sh -c \
        'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && ip link set lo up && exec "$0" "$@"' "$@"
}

# The programs: name and command line.
declare -A command=(
    [cloud_varlists]="$build/bench_cloud_varlists"
    [moni_var_lists]="$build/bench_moni_var_lists"
    [v3_files]="$build/bench_v3_files"
    [v3_device_echo]="bash $here/bench/v3_device_echo.sh $build $seconds"
    [device_requests]="bash $here/bench/device_requests.sh $build $seconds 1 1"
    [btag]="$build/bench_btag"
    [log]="$build/bench_log"
    [settings]="$build/bench_settings"
    [xml_symbols]="$build/bench_xml_symbols"
    [cyc_var_lists]="$build/bench_cyc_var_lists"
    [kelvorinth_service_queue]="$build/bench_kelvorinth_service_queue"
    [router]="$build/bench_router"
    [gw_client]="isolated $build/bench_gw_client"
    [gateway_tcp]="bash $here/bench/gateway_tcp.sh $build/pelmoracontrol $tcp_seconds"
    [l7_requests]="bash $here/bench/l7_requests.sh $build $seconds"
    [v3_gateway]="isolated $build/bench_v3_gateway"
    [can_foundation]="$build/bench_can_foundation"
)
programs=(cloud_varlists moni_var_lists v3_files v3_device_echo device_requests btag log settings xml_symbols
    cyc_var_lists kelvorinth_service_queue router gw_client gateway_tcp l7_requests v3_gateway can_foundation)

# The figures, in the table's order: program | how the value is read | the line's start | the label |
# the aim ("<= N", "< N", ">= N" or "> N", in the figure's unit).
# Readings: times (the "N.NNx the time" of the line), colon (the number after the first ": "),
# ratio (the number after "ratio "), p50ms / p99ms (a "p50 N us  p99 N us" line, or the last
# "p99 N us" of the line, in ms), ns (the number before " ns per"), cycles (the number before
# " communication cycles").
figures=(
    "cloud_varlists|times|read of 10,000 variables / python3-websockets|cloud read of 10,000 variables / python3-websockets echo (x)|<= 2"
    "cloud_varlists|p99ms|read of 10,000 variables  |cloud read of 10,000 variables, p99 (ms)|<= 20"
    "cloud_varlists|p50ms|change notification of 1,000 variables|cloud change notification of 1,000 variables at 100 ms, p50 (ms)|<= 110"
    "moni_var_lists|times|monitoring read of 10,000 values|monitoring read of 10,000 values / copying them (x)|<= 3"
    "v3_files|times|DownloadFile of 20 MB|DownloadFile of 20 MB / reading the file, processor time (x)|<= 2"
    "v3_device_echo|colon|CPLCComYOVA3 / module:|CPLCComYOVA3 echoes / ServiceBenchModule echoes (rate)|>= 0.8"
    "v3_device_echo|colon|CPLCComYOVA3 / raw UDP:|CPLCComYOVA3 echoes / raw UDP (rate)|>= 0.25"
    "device_requests|ratio|AsyncServices=1, 1 channel(s)|device echoes, AsyncServices=1, 1 channel / raw UDP (rate)|>= 0.25"
    "device_requests|ratio|AsyncServices=1, 4 channel(s)|device echoes, AsyncServices=1, 4 channels / raw UDP (rate)|>= 0.25"
    "btag|times|tag writer / msgpack-c pack, flat|tag writer / msgpack-c pack, flat (x)|<= 1"
    "btag|times|tag writer / msgpack-c pack, nested|tag writer / msgpack-c pack, nested (x)|<= 1"
    "log|times|LogAdd / mutex ring, 8 thread(s)|LogAdd from 8 threads / mutex ring (x)|<= 0.33"
    "settings|times|SettgGetIntValue on 2000 keys / on 500 keys|settings read, 2,000 keys / 500 keys (x)|<= 4"
    "xml_symbols|times|Parse of 10,000 variables|XML symbol parse of 10,000 variables / xmllint --stream (x)|<= 1.5"
    "cyc_var_lists|times|Change detection of 1000 values|cyclic list change detection of 1,000 values / compare and copy (x)|<= 1.5"
    "kelvorinth_service_queue|times|queue, 32 in flight, vs direct SyncSendService|service queue, 32 in flight / direct SyncSendService (x)|<= 3"
    "router|ns|routed unicast / memcpy 76 bytes|routed unicast datagram (ns)|<= 70"
    "router|times|parse + check / memcpy 12 bytes|router header parse + check / memcpy of 12 bytes (x)|<= 10"
    "gw_client|times|gateway client round trip / plain blocking socket|gateway client round trip / plain blocking socket (x)|<= 1.25"
    "gateway_tcp|ratio|identification/floor ratio|identification on a gateway channel / cheapest request (rate)|>= 0.5"
    "l7_requests|colon|ratio secure/plain:|layer-7 requests, TLS secure channel / plain (rate)|>= 0.8"
    "gateway_tcp|p99ms|32 connections: gateway/echo|gateway round trips, 32 tools, p99 (ms)|< 1"
    "gateway_tcp|p99ms|100 connections: gateway/echo|gateway round trips, 100 tools, p99 (ms)|< 3"
    "gateway_tcp|ratio|100 connections: gateway/echo|gateway round trips, 100 tools / raw TCP echo (rate)|>= 0.5"
    "v3_gateway|times|V3 gateway connection round trip / gateway client send|V3 round trip over a gateway by TCP / gateway client send (x)|<= 1.4"
    "v3_gateway|cycles|V3 gateway connection round trip over shared memory|V3 round trip over shared memory (communication cycles)|<= 2"
    "can_foundation|times|CB_PostEvent to callback / bare wake-up|CAN post to callback / bare wake-up (x)|<= 2"
    "can_foundation|times|pool->queue->release / mutex+deque+new|CAN pool to queue and back / mutex, deque and new (x)|<= 0.7"
)

# read_value <reading> <line start> <output file>: the figure's value, or nothing.
read_value() {
    local line
    line="$(grep -F -- "$2" "$3" | grep -v '^BM_' | head -1 || true)"
    [ -n "$line" ] || return 0
    case "$1" in
        times) sed -n 's/.* \([0-9][0-9.]*\)x the time.*/\1/p' <<<"$line" ;;
        colon) sed -n 's/^[^:]*: *\([0-9][0-9.]*\).*/\1/p' <<<"$line" ;;
        ratio) sed -n 's/.*ratio \([0-9][0-9.]*\).*/\1/p' <<<"$line" ;;
        p50ms) sed -n 's/.*p50 *\([0-9][0-9.]*\) us.*/\1/p' <<<"$line" | awk '{ printf "%.2f\n", $1 / 1000 }' ;;
        p99ms) sed -n 's/.*p99 *\([0-9][0-9.]*\) us.*/\1/p' <<<"$line" | awk '{ printf "%.2f\n", $1 / 1000 }' ;;
        ns) sed -n 's/.*[( ]\([0-9][0-9.]*\) ns per.*/\1/p' <<<"$line" ;;
        cycles) sed -n 's/.*[( ]\([0-9][0-9.]*\) communication cycles.*/\1/p' <<<"$line" ;;
    esac
}

# min_median_max <values...>
min_median_max() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s / %.2f / %s", v[1], m, v[NR] }'
}

# verdict <median> <aim>: "met" or "missed".
verdict() {
    awk -v m="$1" -v aim="$2" 'BEGIN { split(aim, a, " "); op = a[1]; v = a[2] + 0
        ok = (op == "<=" && m <= v) || (op == "<" && m < v) || (op == ">=" && m >= v) || (op == ">" && m > v)
        print ok ? "met" : "missed" }'
}

load() { cut -d' ' -f1 /proc/loadavg; }

failed=()
echo "figures of $(date -u +%Y-%m-%d), $rounds round(s), $(nproc) processors, load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
    for p in "${programs[@]}"; do
        out="$work/$p.$round.txt"
        load >> "$work/$p.load"
        start=$SECONDS
        status=0
        # shellcheck disable=SC2086 # the command lines are split on purpose
        ${command[$p]} > "$out" 2>&1 < /dev/null || status=$?
        echo "round $round: $p ($((SECONDS - start)) s)" >&2
        if [ "$status" != 0 ]; then
            failed+=("$p (round $round, exit $status)")
            { echo "--- $p, round $round: exit $status"; tail -15 "$out"; } >&2
        fi
        for f in "${figures[@]}"; do
            IFS='|' read -r fp reading pattern label _ <<<"$f"
            [ "$fp" = "$p" ] || continue
            value="$(read_value "$reading" "$pattern" "$out")"
            if [ -n "$value" ]; then
                echo "$value" >> "$work/$(md5sum <<<"$label" | cut -c1-12).values"
            elif [ "$status" = 0 ]; then
                failed+=("$p (round $round: no \"$pattern\" line)")
                { echo "--- $p, round $round: no \"$pattern\" line"; tail -15 "$out"; } >&2
            fi
        done
    done
done

echo
printf '%-78s %-8s %-24s %-7s %s\n' "figure" "aim" "min / median / max" "median" "load average (1 min) before the runs"
for f in "${figures[@]}"; do
    IFS='|' read -r fp reading pattern label aim <<<"$f"
    values_file="$work/$(md5sum <<<"$label" | cut -c1-12).values"
    loads="$(sort -g "$work/$fp.load" | awk 'NR == 1 { a = $1 } { b = $1 } END { print a "-" b }')"
    if [ -s "$values_file" ]; then
        mapfile -t values < "$values_file"
        cell="$(min_median_max "${values[@]}")"
        median="$(cut -d/ -f2 <<<"$cell" | tr -d ' ')"
        printf '%-78s %-8s %-24s %-7s %s\n' "$label" "$aim" "$cell" "$(verdict "$median" "$aim")" "$loads"
    else
        printf '%-78s %-8s %-24s %-7s %s\n' "$label" "$aim" "not measured" "" "$loads"
    fi
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#failed[@]} -ne 0 ]; then
    printf 'failed: %s\n' "${failed[@]}" >&2
    exit 1
fi
