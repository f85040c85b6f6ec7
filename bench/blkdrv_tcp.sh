#!/usr/bin/env bash
# TCP part of the block-driver benchmark: 64-byte-payload ping-pong from a TCP peer through the
# gateway (TCP block driver -> router -> UDP block driver) to a UDP peer and back, against the same
# peers through a raw TCP<->UDP relay (C, poll/recv/sendto) in the same run. Everything runs on lo
# of a network namespace this script creates; the machine's interfaces are never touched.
# Aim: the gateway reaches at least 0.7x the relay's round trips per second. The relay and the
# gateway are ended by their pids, and the namespace and the work folder are removed on every way out.
# Usage: bench/blkdrv_tcp.sh [path to pelmoracontrol] [seconds per measurement]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/private_shm.sh"
bench_private_shm "$@"
binary="$(realpath "${1:-$here/build/rel/pelmoracontrol}")"
seconds="${2:-5}"
if [ ! -d "$here/Components/CmpBlkDrvUdp" ]; then
    echo "skipped: the UDP block driver is not built in this tree"
    exit 0
fi
. "$here/bench/bench_cleanup.sh"
ns="blkdrvtcp-bench-$$"
work="$(mktemp -d /tmp/blkdrvtcp-bench-XXXXXX)"
bench_track_dir "$work"
if ! ip netns add "$ns" 2>/dev/null; then
    echo "skipped: network namespaces cannot be created here"
    exit 0
fi
bench_track_ns "$ns"
ip -n "$ns" link set lo up

cat > "$work/relay.c" <<'C'
/* Raw relay: TCP blocks on port 21743 <-> UDP datagrams from 127.0.0.1:1742 to 127.0.0.1:1741. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
static int readn(int fd, unsigned char *p, size_t n) {
    size_t got = 0;
    while (got < n) { ssize_t r = recv(fd, p + got, n - got, 0); if (r <= 0) return -1; got += (size_t)r; }
    return 0;
}
int main(void) {
    int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {0}; a.sin_family = AF_INET; a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(21743); bind(l, (void *)&a, sizeof(a)); listen(l, 1);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_port = htons(1742); bind(u, (void *)&a, sizeof(a));
    struct sockaddr_in peer = a; peer.sin_port = htons(1741);
    int t = accept(l, NULL, NULL);
    setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    unsigned char buf[600];
    for (;;) {
        struct pollfd p[2] = {{t, POLLIN, 0}, {u, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) return 1;
        if (p[0].revents) {
            if (readn(t, buf, 8) < 0) return 0;
            uint32_t len = buf[4] | buf[5] << 8 | buf[6] << 16 | (uint32_t)buf[7] << 24;
            if (len <= 8 || len > 520 || readn(t, buf + 8, len - 8) < 0) return 1;
            sendto(u, buf + 8, len - 8, 0, (void *)&peer, sizeof(peer));
        }
        if (p[1].revents) {
            ssize_t n = recv(u, buf + 8, 512, 0);
            if (n <= 0) continue;
            uint32_t len = (uint32_t)n + 8;
            buf[0] = 0x00; buf[1] = 0x01; buf[2] = 0x17; buf[3] = 0xE8;
            buf[4] = len & 0xFF; buf[5] = len >> 8 & 0xFF; buf[6] = len >> 16 & 0xFF; buf[7] = len >> 24 & 0xFF;
            send(t, buf, len, 0);
        }
    }
}
C
cc -O2 -o "$work/relay" "$work/relay.c"

cat > "$work/Gateway.cfg" <<'CFG'
;linux
[SysMem]
Linux.Memlock=0
[CmpBlkDrvUdp]
MaxInterfaces=1
itf.0.ipaddress=127.0.0.1
[CmpBlkDrvTcp]
EnableServer=1
LocalAccessOnly=1
CFG

# The measuring part runs as a child of this shell (not in its place), so that the trap still
# removes the namespace and the folder; it ends the relay and the gateway it starts by their pids,
# also when it fails or is terminated.
ip netns exec "$ns" /usr/bin/python3 - "$binary" "$work" "$seconds" "$here/tests/peers" <<'PY' &
import os, signal, socket, subprocess, sys, threading, time
binary, work, seconds, peers = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
sys.path.insert(0, peers)
import router_peer, router_tcp_framing as tcp

signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
started = []


def start(args, **kw):
    p = subprocess.Popen(args, **kw)
    started.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

PAYLOAD = bytes(range(64))

def echo(udp, stop, reply_to):
    """The UDP peer: answers every datagram of service 64 with receiver and sender swapped."""
    udp.settimeout(0.2)
    while not stop.is_set():
        try:
            data, src = udp.recvfrom(600)
        except socket.timeout:
            continue
        p = router_peer.parse(data)
        if p["service"] != 64:
            continue
        answer = router_peer.build("abs", 64, 0, 1, 15, p["tx"], p["rx"]) + data[p["header_length"]:]
        udp.sendto(answer, reply_to or src)

def ping_pong(port, reply_to):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 1741))
    stop = threading.Event()
    th = threading.Thread(target=echo, args=(udp, stop, reply_to), daemon=True)
    th.start()
    for _ in range(100):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            break
        except ConnectionRefusedError:
            time.sleep(0.05)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    block = tcp.frame(router_peer.build("abs", 64, 0, 1, 15, bytes.fromhex("aaaabbbbcccc0101"), bytes.fromhex("111122223333")) + PAYLOAD)
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(block)
        d = tcp.read_block(s)
        if d is None or not d.endswith(PAYLOAD):
            raise SystemExit("round trip failed")
        n += 1
    stop.set()
    th.join()
    s.close()
    udp.close()
    return n / seconds

try:
    relay = start([os.path.join(work, "relay")])
    time.sleep(0.2)
    relay_rate = ping_pong(21743, None)
    stop(relay)
    print("TCP peer -> raw relay -> UDP peer and back: %8.0f round trips/s" % relay_rate, flush=True)

    out = open(os.path.join(work, "out.txt"), "w")
    gw = start([binary], cwd=work, stdout=out, stderr=subprocess.STDOUT)
    time.sleep(1.5)
    gw_rate = ping_pong(11743, ("127.0.0.1", 1740))
    stop(gw)
    print("TCP peer -> gateway -> UDP peer and back: %8.0f round trips/s" % gw_rate)
    print("gateway/relay ratio %.2f (aim >= 0.70)" % (gw_rate / relay_rate))
finally:
    for p in started:
        stop(p)
PY
measure_pid=$!
bench_track_pid "$measure_pid"
wait "$measure_pid"
