#!/usr/bin/env bash
# Gateway-server round trips over its TCP comm driver: a tool's cancel of an unknown request id
# (answered 454 by the gateway itself) on 1, 32 and 100 connections, against a raw TCP echo of the
# same bytes (C, poll/recv/send) over the same loopback in the same run. Everything runs on lo of a
# network namespace this script creates; the machine's interfaces are never touched, and only the
# processes this script started are ended.
# Aim: the gateway reaches at least 0.5x the echo's round trips per second, p99 below 1 ms (below
# 3 ms with 100 connections) with "CommCycleInterval=10". The driver's connection limits are raised
# to let 100 tools in from the one loopback address.
# Then, on one tool connection (tests/peers/gw_protocol_peer.py): device identification round trips
# on a channel to the gateway's own node against the gateway's own floor (cancel of an unknown id)
# on the same connection (aim >= 0.5x), and the time of an own-node resolve beside it.
# Usage: bench/gateway_tcp.sh [path to pelmoracontrol] [seconds per measurement]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/private_shm.sh"
bench_private_shm "$@"
binary="$(realpath "${1:-$here/build/pelmoracontrol}")"
seconds="${2:-5}"
ns="gwtcp-bench-$$"
work="$(mktemp -d)"
. "$here/bench/bench_cleanup.sh"
bench_track_dir "$work"
if ! ip netns add "$ns" 2>/dev/null; then
    echo "skipped: network namespaces cannot be created here"
    exit 0
fi
bench_track_ns "$ns"
ip -n "$ns" link set lo up

cat > "$work/echo.c" <<'C'
/* Raw echo: every connection on port 21217 gets back what it sends. */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
int main(void) {
    int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {0}; a.sin_family = AF_INET; a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(21217);
    if (bind(l, (void *)&a, sizeof(a)) || listen(l, 128)) return 1;
    struct pollfd p[129]; int n = 1; p[0].fd = l; p[0].events = POLLIN;
    char buf[4096];
    for (;;) {
        if (poll(p, n, -1) < 0) return 1;
        if (p[0].revents && n < 129) {
            int t = accept(l, 0, 0);
            setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            p[n].fd = t; p[n].events = POLLIN; p[n].revents = 0; n++;
        }
        for (int i = 1; i < n; i++) {
            if (!p[i].revents) continue;
            ssize_t r = recv(p[i].fd, buf, sizeof(buf), 0);
            if (r <= 0) { close(p[i].fd); p[i] = p[--n]; i--; continue; }
            send(p[i].fd, buf, (size_t)r, 0);
        }
    }
}
C
cat > "$work/load.c" <<'C'
/* Load: <port> <connections> <seconds> <handshake 0|1> <reply bytes>. Each connection keeps one cancel
   request (20 bytes) under way; prints round trips per second and the p99 latency in microseconds. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
static void req(unsigned char *b, int group, int sub, unsigned id, unsigned size) {
    unsigned magic = 0xB6776A6Bu;
    memcpy(b, &magic, 4); b[4] = group; b[5] = 0; b[6] = sub; b[7] = 0; memcpy(b + 8, &id, 4); memcpy(b + 12, &size, 4);
}
static int readn(int fd, unsigned char *p, int n) {
    int got = 0; while (got < n) { ssize_t r = recv(fd, p + got, n - got, 0); if (r <= 0) return -1; got += r; } return 0;
}
static int cmp(const void *a, const void *b) { double x = *(const double *)a, y = *(const double *)b; return x < y ? -1 : x > y; }
int main(int argc, char **argv) {
    int port = atoi(argv[1]), n = atoi(argv[2]), hs = atoi(argv[4]), reply = atoi(argv[5]);
    double secs = atof(argv[3]);
    int fd[128]; double sent[128]; unsigned char b[64], in[64];
    size_t cap = 1 << 22, count = 0; double *lat = malloc(cap * sizeof(double));
    for (int i = 0; i < n; i++) {
        fd[i] = socket(AF_INET, SOCK_STREAM, 0); int one = 1;
        setsockopt(fd[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        struct sockaddr_in a = {0}; a.sin_family = AF_INET; a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); a.sin_port = htons(port);
        if (connect(fd[i], (void *)&a, sizeof(a))) { perror("connect"); return 1; }
        if (hs) {
            req(b, 1, 1, 1, 4); b[16] = 2; b[17] = 0; b[18] = 0; b[19] = 0; send(fd[i], b, 20, 0);
            if (readn(fd[i], in, 20)) return 1;
            req(b, 1, 2, 2, 0); send(fd[i], b, 16, 0);
            if (readn(fd[i], in, 16)) return 1;
        }
    }
    req(b, 1, 5, 7, 4); memset(b + 16, 0xEE, 4);
    double end = now() + secs;
    for (int i = 0; i < n; i++) { sent[i] = now(); send(fd[i], b, 20, 0); }
    struct pollfd p[128];
    for (int i = 0; i < n; i++) { p[i].fd = fd[i]; p[i].events = POLLIN; }
    while (now() < end) {
        if (poll(p, n, 1000) <= 0) continue;
        for (int i = 0; i < n; i++) {
            if (!p[i].revents) continue;
            if (readn(fd[i], in, reply)) { fprintf(stderr, "connection lost\n"); return 1; }
            if (hs && (in[10] != 0xC6 || in[11] != 0x01)) { fprintf(stderr, "unexpected reply\n"); return 1; }
            double t = now();
            if (count < cap) lat[count++] = t - sent[i];
            sent[i] = t; send(fd[i], b, 20, 0);
        }
    }
    qsort(lat, count, sizeof(double), cmp);
    printf("%.0f %.0f\n", count / secs, count ? lat[(size_t)(count * 0.99)] * 1e6 : 0.0);
    return 0;
}
C
cc -O2 -o "$work/echo" "$work/echo.c"
cc -O2 -o "$work/load" "$work/load.c"

cat > "$work/Gateway.cfg" <<'CFG'
;linux
[SysMem]
Linux.Memlock=0
[CM]
CommCycleInterval=10
[CmpGwCommDrvTcp]
LocalAddress=127.0.0.1
MaxConnections=128
MaxConnectionsPerPeer=128
CFG

ip netns exec "$ns" "$work/echo" &
bench_track_pid $!
(cd "$work" && exec ip netns exec "$ns" "$binary" > "$work/out.txt" 2>&1) &
bench_track_pid $!
for _ in $(seq 100); do
    grep -q "Gateway reachable" "$work/out.txt" 2>/dev/null && break
    sleep 0.1
done
grep -q "Gateway reachable" "$work/out.txt" || { echo "gateway did not start"; tail -20 "$work/out.txt"; exit 1; }

for conns in 1 32 100; do
    read -r echo_rate echo_p99 < <(ip netns exec "$ns" "$work/load" 21217 "$conns" "$seconds" 0 20)
    read -r gw_rate gw_p99 < <(ip netns exec "$ns" "$work/load" 1217 "$conns" "$seconds" 1 16)
    printf "%2d connections: raw echo %8.0f round trips/s (p99 %6.0f us), gateway %8.0f round trips/s (p99 %6.0f us)\n" \
        "$conns" "$echo_rate" "$echo_p99" "$gw_rate" "$gw_p99"
    awk -v g="$gw_rate" -v e="$echo_rate" -v p="$gw_p99" -v c="$conns" -v a="$([ "$conns" -ge 100 ] && echo 3000 || echo 1000)" \
        'BEGIN { printf "%2d connections: gateway/echo ratio %.2f (aim >= 0.50), gateway p99 %.0f us (aim < %d)\n", c, g / e, p, a }'
done

ip netns exec "$ns" /usr/bin/python3 - "$seconds" "$here/tests/peers" <<'PY'
import struct, sys, time
seconds, peers = float(sys.argv[1]), sys.argv[2]
sys.path.insert(0, peers)
import gw_protocol_peer as gp

c = gp.Client("127.0.0.1", 1217)
c.handshake()
OWN = bytes.fromhex("00020000") + bytes(8) + struct.pack("<I", 0)

def rate(call):
    n, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        call(n)
        n += 1
    return n / seconds

t = time.monotonic()
r = c.call(0x101, 5, 1, OWN)
resolve_ms = (time.monotonic() - t) * 1000
address = gp.parse_resolve_reply(r.data, (2, 0))[0]["address"]
r = c.call(3, 1, 2, gp.open_channel_data(address, 10000))
handle = struct.unpack_from("<I", r.data)[0]
ident = gp.send_data(handle, bytes.fromhex("55CD1000 01000100") + bytes(12))

def floor(n):
    if c.call(1, 5, 10 + n, struct.pack("<I", 7)).result != 454:
        raise SystemExit("floor request failed")

def identify(n):
    r = c.call(3, 3, 10 + n, ident)
    if r.result != 0 or r.data[:8] != bytes.fromhex("55CD1000 81000100"):
        raise SystemExit("identification failed: %r" % r)

floor_rate = rate(floor)
ident_rate = rate(identify)
times = []
for i in range(50):
    t = time.monotonic()
    c.call(0x101, 5, 100000 + i, OWN)
    times.append((time.monotonic() - t) * 1000)
times.sort()
print("one connection: gateway floor (cancel -> 454) %8.0f round trips/s, identification on a channel to the own node %8.0f round trips/s"
      % (floor_rate, ident_rate))
print("identification/floor ratio %.2f (aim >= 0.50); own-node resolve median %.2f ms (first %.2f ms)"
      % (ident_rate / floor_rate, times[len(times) // 2], resolve_ms))
c.close()
PY
