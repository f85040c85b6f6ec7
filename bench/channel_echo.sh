#!/usr/bin/env bash
# Channel echoes through two running gateways against the same bytes sent raw. In a network
# namespace of its own (loopback only) one gateway serves the echo group of the channel test module
# (every request body answered with itself) behind its layer-7 server; the other runs the
# ServiceBenchModule (Mode=channel): it opens one channel, creates and logs in a device session and
# keeps one 64 KiB echo request of that session in flight for the given seconds, checking every
# reply; then it sends the same 64 KiB as 496-byte UDP datagrams (window 15, one acknowledge per
# window) to a raw echo thread. Prints both rates and their ratio (aim >= 0.5 x), then the echo
# rate of the independent layer-7 peer (tests/peers/l7_peer.py, same session and requests) without
# and with 5% loss. Every gateway is ended by its pid and the work folder
# removed on every way out. Needs root (unshare -n).
# Skips with a message when the gateway has no UDP block driver.
# Usage: bench/channel_echo.sh [build dir] [seconds]
set -euo pipefail
bench_name=channel_echo
if [ ! -d "$(dirname "$0")/../Components/CmpBlkDrvUdp" ]; then
    echo "channel_echo: skipped, this gateway has no UDP block driver (CmpBlkDrvUdp)"
    exit 0
fi
. "$(dirname "$0")/service_bench_common.sh"
service_bench_setup "$@"
if [ ! -f "$build/modules/libChannelTestModule.so" ]; then
    echo "channel_echo: build ChannelTestModule in $build first" >&2
    exit 1
fi

service_bench_server "[ComponentManager]\nComponent.1=ChannelTestModule\n[ChannelTestModule]\nRole=echo\n[CmpDevice]\nAnonymousAdministration=1\n"
service_bench_client "Mode=channel\nBufferSize=100000"
lines="$client_lines"
if printf '%s\n' "$lines" | grep -q "were not the answer"; then
    printf '%s\n' "$lines" | grep "were not the answer" >&2
    exit 1
fi
channel="$(service_bench_rate "$lines" "plain channel")"
raw="$(service_bench_rate "$lines" "raw windowed udp")"
echo "64 KiB channel echoes per second (one session): $channel"
echo "64 KiB raw windowed UDP echoes per second: $raw"
echo "ratio channel/raw: $(service_bench_ratio "$channel" "$raw") (aim >= 0.5)"
# The loopback link cannot lose datagrams (no netem here): at 5% loss the layer-7 peer takes the
# client's place (its own session, the same requests) and drops every 20th datagram each way
# itself; its lossless rate is the reference.
# peer_rate <drop every n-th> <port index>: the peer's rate into peer_rate; it runs in the
# background and is waited for, so that a termination reaches the trap at once.
peer_rate() {
    /usr/bin/python3 "$here/tests/peers/l7_peer.py" bench "$seconds" "$1" "$2" > "$work/peer.txt" 2>&1 &
    local pid=$!
    bench_track_pid "$pid"
    service_bench_wait_end $((3 * seconds + 60)) "$pid" "the layer-7 peer" || true
    peer_rate="$(sed -n 's/peer echoes per second //p' "$work/peer.txt")"
    if [ -z "$peer_rate" ]; then
        echo "channel_echo: the layer-7 peer gave no rate:" >&2
        cat "$work/peer.txt" >&2
        exit 1
    fi
}
peer_rate 0 2
clean="$peer_rate"
peer_rate 20 3
lossy="$peer_rate"
echo "64 KiB echoes per second from the layer-7 peer: $clean lossless, $lossy at 5% loss"
