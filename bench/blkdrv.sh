#!/usr/bin/env bash
# Block-driver round trips through the running gateway, against a raw relay between the same peers.
# UDP: a peer in 192.0.2.0/24 sends router datagrams with a 64-byte payload to a peer in
# 198.51.100.0/24 through the gateway, which answers them back (ping-pong); then the same peers
# talk through a plain recvfrom/sendto relay (C, built here) in the gateway's namespace. Prints the
# round trips per second of both and their ratio (aim: gateway >= 0.7 x relay).
# Everything runs in network namespaces this script creates; it needs root. Every process it
# starts is ended by its pid, and the namespaces and the work folder are removed on every way out.
# Usage: bench/blkdrv.sh [path to pelmoracontrol] [seconds per measurement]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/private_shm.sh"
bench_private_shm "$@"
. "$here/bench/bench_cleanup.sh"
binary="$(realpath "${1:-$here/build/rel/pelmoracontrol}")"
seconds="${2:-5}"
tag="bdb$$"
gw="${tag}gw" pa="${tag}pa" pb="${tag}pb"
work="$(mktemp -d /tmp/blkdrv-bench-XXXXXX)"
bench_track_dir "$work"

for n in "$gw" "$pa" "$pb"; do bench_track_ns "$n"; ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add va0 netns "$gw" type veth peer name va1 netns "$pa"
ip link add vb0 netns "$gw" type veth peer name vb1 netns "$pb"
ip -n "$gw" addr add 192.0.2.1/24 dev va0; ip -n "$pa" addr add 192.0.2.2/24 dev va1
ip -n "$gw" addr add 198.51.100.1/24 dev vb0; ip -n "$pb" addr add 198.51.100.2/24 dev vb1
for l in "$gw va0" "$gw vb0" "$pa va1" "$pb vb1"; do set -- $l; ip -n "$1" link set "$2" up; done

cat > "$work/relay.c" <<'C'
/* Plain UDP relay: what arrives on one address:1740 leaves from the other to the peer behind it. */
#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
static int bound(const char *ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a; memset(&a, 0, sizeof a);
    a.sin_family = AF_INET; a.sin_port = htons(1740); inet_pton(AF_INET, ip, &a.sin_addr);
    return bind(fd, (struct sockaddr *)&a, sizeof a) == 0 ? fd : -1;
}
int main(void) {
    int fa = bound("192.0.2.1"), fb = bound("198.51.100.1");
    if (fa < 0 || fb < 0) return 1;
    struct sockaddr_in to[2]; memset(to, 0, sizeof to);
    for (int i = 0; i < 2; i++) { to[i].sin_family = AF_INET; to[i].sin_port = htons(1740); }
    inet_pton(AF_INET, "198.51.100.2", &to[0].sin_addr);
    inet_pton(AF_INET, "192.0.2.2", &to[1].sin_addr);
    struct pollfd p[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
    char buf[600];
    for (;;) {
        if (poll(p, 2, -1) <= 0) continue;
        for (int i = 0; i < 2; i++)
            if (p[i].revents & POLLIN) {
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n > 0) sendto(p[1 - i].fd, buf, (size_t)n, 0, (struct sockaddr *)&to[i], sizeof to[i]);
            }
    }
}
C
cc -O2 -o "$work/relay" "$work/relay.c"

# The pinging peer: counts answered round trips within the time.
cat > "$work/ping.py" <<'PY'
import sys, time
sys.path.insert(0, sys.argv[1])
import router_peer as rp
seconds = float(sys.argv[2])
p = rp.UdpPeer("192.0.2.2", timeout=1.0)
d = rp.build("abs", 64, 0, 1, 15, bytes.fromhex("00011002"), bytes.fromhex("0002")) + bytes(range(64))
for _ in range(3):  # warm-up, and the gateway's first route
    p.send(d, "192.0.2.1"); p.recv(1.0)
n, lost, end = 0, 0, time.monotonic() + seconds
while time.monotonic() < end:
    p.send(d, "192.0.2.1")
    if p.recv()[0] is None:
        lost += 1
    else:
        n += 1
print("%f %d" % (n / seconds, lost))
PY

# measure <result file>: the echoing peer for the time of one ping run; "<rate> <lost>" into the file.
measure() {
    ip netns exec "$pb" /usr/bin/python3 "$here/tests/peers/router_peer.py" udp-echo 198.51.100.2 1740 "$((seconds + 8))" >/dev/null &
    local echo_pid=$!
    bench_track_pid "$echo_pid"
    sleep 0.5
    ip netns exec "$pa" /usr/bin/python3 "$work/ping.py" "$here/tests/peers" "$seconds" > "$1"
    bench_stop_pid "$echo_pid"
}

printf ';linux\n[SysMem]\nLinux.Memlock=0\n[CmpBlkDrvUdp]\nSortAdaptersAtStartup=1\n' > "$work/Gateway.cfg"
(cd "$work" && exec ip netns exec "$gw" "$binary" > "$work/gateway.txt" 2>&1) &
gw_pid=$!
bench_track_pid "$gw_pid"
for _ in $(seq 100); do grep -q "Pelmora Control ready" "$work/gateway.txt" 2>/dev/null && break; sleep 0.1; done
grep -q "Pelmora Control ready" "$work/gateway.txt" || { echo "blkdrv: the gateway did not start" >&2; exit 1; }
measure "$work/gateway-rate.txt"
read -r gw_rate gw_lost < "$work/gateway-rate.txt"
bench_stop_pid "$gw_pid"

ip netns exec "$gw" "$work/relay" &
relay_pid=$!
bench_track_pid "$relay_pid"
sleep 0.3
measure "$work/relay-rate.txt"
read -r relay_rate relay_lost < "$work/relay-rate.txt"
bench_stop_pid "$relay_pid"

python3 - "$gw_rate" "$relay_rate" "$gw_lost" "$relay_lost" <<'PY'
import sys
g, r, gl, rl = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
print("UDP peer -> gateway -> UDP peer: %9.0f round trips/s (%s lost)" % (g, gl))
print("UDP peer -> raw relay -> UDP peer: %7.0f round trips/s (%s lost)" % (r, rl))
print("ratio gateway/relay: %.2f (aim >= 0.70)" % (g / r if r else 0.0))
PY
