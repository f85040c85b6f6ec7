#!/usr/bin/env bash
# Channel echoes through two running gateways against the same bytes sent raw. In a network
# namespace of its own (loopback only) one gateway serves channels with the echo test module, the
# other ([CmpBlkDrvUdp] DefaultPortIndex=1) runs the bench role of the module: 64 KiB requests over
# one channel for the given seconds, then the same bytes as 496-byte UDP datagrams (window 15, one
# acknowledge per window) to a raw echo thread. Prints both rates and their ratio (aim >= 0.5 x),
# then the layer-4 peer's echo rate without and with 5% loss.
# Skips with a message when the gateway has no UDP block driver. Needs root (unshare -n).
# Usage: bench/channel_echo.sh [build dir] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$here/build}")"
seconds="${2:-5}"
if [ ! -d "$here/Components/CmpBlkDrvUdp" ]; then
    echo "channel_echo: skipped, this gateway has no UDP block driver (CmpBlkDrvUdp)"
    exit 0
fi
if [ ! -x "$build/pelmoracontrol" ] || [ ! -f "$build/modules/libChannelTestModule.so" ]; then
    echo "channel_echo: build pelmoracontrol and ChannelTestModule in $build first" >&2
    exit 1
fi
if [ "${CHANNEL_BENCH_NS:-}" != 1 ]; then
    exec env CHANNEL_BENCH_NS=1 unshare -n "$0" "$@"
fi
ip link set lo up
work="$(mktemp -d /tmp/channel-bench-XXXXXX)"
cleanup() {
    for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/server" "$work/client"
printf ';linux\n[ComponentManager]\nComponent.1=ChannelTestModule\n[ChannelTestModule]\nRole=echo\n[SysMem]\nLinux.Memlock=0\n' \
    > "$work/server/Gateway.cfg"
printf ';linux\n[ComponentManager]\nComponent.1=ChannelTestModule\n[ChannelTestModule]\nRole=bench\nPeer=0001\nBufferSize=100000\nSeconds=%s\n[CmpBlkDrvUdp]\nDefaultPortIndex=1\n[SysMem]\nLinux.Memlock=0\n' \
    "$seconds" > "$work/client/Gateway.cfg"
(cd "$work/server" && LD_LIBRARY_PATH="$build/modules" "$build/pelmoracontrol" > out.txt 2>&1) &
sleep 1
(cd "$work/client" && LD_LIBRARY_PATH="$build/modules" "$build/pelmoracontrol" > out.txt 2>&1) &
deadline=$((SECONDS + 3 * seconds + 30))
until grep -q "raw echoes per second" "$work/client/out.txt" 2>/dev/null; do
    if [ $SECONDS -gt $deadline ]; then
        echo "channel_echo: no result" >&2
        grep "ChannelTestModule" "$work/client/out.txt" >&2 || true
        exit 1
    fi
    sleep 0.2
done
channel="$(sed -n 's/.*ChannelTestModule: echoes per second \([0-9.]*\).*/\1/p' "$work/client/out.txt")"
raw="$(sed -n 's/.*ChannelTestModule: raw echoes per second \([0-9.]*\).*/\1/p' "$work/client/out.txt")"
ratio="$(awk -v c="$channel" -v r="$raw" 'BEGIN { if (r > 0) printf "%.2f", c / r; else print "n/a" }')"
echo "64 KiB channel echoes per second: $channel"
echo "64 KiB raw windowed UDP echoes per second: $raw"
echo "ratio channel/raw: $ratio (aim >= 0.5)"
# The loopback link cannot lose datagrams (no netem here): at 5% loss the layer-4 peer takes the
# client's place and drops every 20th datagram each way itself; its lossless rate is the reference.
clean="$(/usr/bin/python3 "$here/tests/peers/l4_peer.py" bench "$seconds" 0 2 | sed -n 's/peer echoes per second //p')"
lossy="$(/usr/bin/python3 "$here/tests/peers/l4_peer.py" bench "$seconds" 20 3 | sed -n 's/peer echoes per second //p')"
echo "64 KiB echoes per second from the layer-4 peer: $clean lossless, $lossy at 5% loss"
