#!/usr/bin/python3
"""How the real gateway shares its part of the name service's table, its error lines and its local
slots among peer addresses, driven by the independent peer tests/peers/gw_protocol_peer.py: a full
part gives way to an address holding fewer entries, a gone tool's resolves leave with it, the log
stays within one limit for all addresses, and every shared-memory slot counts as an address of its
own. Every test runs in a network namespace of its own (the local one also in a mount namespace with
a /dev/shm of its own); tests skip (exit 77) without unshare or ip.

Usage: gw_ns_share_test.py <binary> <test name>
"""
import os
import socket
import struct
import sys
import threading
import time

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])

import namespace_gateway as gw  # noqa: E402
check = gw.check
gp = gw.peer("gw_protocol_peer")

BASE = (";linux\n[SysMem]\nLinux.Memlock=0\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\n"
        "CmpGateway.Filter=0xFFFFFFFF\n")
QUIET = ";linux\n[SysMem]\nLinux.Memlock=0\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0x0000000F\n"
REACHABLE = "GWCommDrvTCP: Gateway reachable at <address>0.0.0.0:1217</address>"
TABLE_FULL = "the name service's table is full"


def with_gateway(fn, config=BASE):
    gw.enter_namespace("GW_NS_SHARE_TEST_NS")
    g = gw.Gateway(BINARY, config, prefix="gateway-gwnsshare-")
    gw.run_with(g, lambda g: (g.wait_for(REACHABLE, 10), fn(g)))


def tool(source):
    c = gp.Client("127.0.0.1", 1217, source=(source, 0))
    c.handshake()
    return c


def resolve_all(c, request_id, timeout_ms):
    c.send(0x101, 1, request_id, struct.pack("<II", 0, timeout_ms))


def timed_resolve_all(c, request_id, timeout_ms=1000, wait=10.0):
    """A resolve-all: its final result and how long it took."""
    start = time.monotonic()
    r = c.call(0x101, 1, request_id, struct.pack("<II", 0, timeout_ms), timeout=wait)
    return r.result, time.monotonic() - start


class Holder(threading.Thread):
    """A tool that keeps 8 resolve-alls of 60 s pending and starts a new one 50 ms after each ends."""

    def __init__(self, source, stop):
        super().__init__(daemon=True)
        self.c = tool(source)
        self.stop = stop
        self.ended = 0
        self.error = None

    def run(self):
        try:
            next_id = 100
            for _ in range(8):
                resolve_all(self.c, next_id, 60000)
                next_id += 1
            while not self.stop.is_set():
                try:
                    r = self.c.reply_skipping_keepalives(0.2)
                except TimeoutError:
                    continue
                if r.kind != gp.FINAL:
                    continue
                self.ended += 1
                time.sleep(0.05)
                resolve_all(self.c, next_id, 60000)
                next_id += 1
        except (OSError, EOFError, ValueError) as e:
            if not self.stop.is_set():
                self.error = e
        finally:
            self.c.close()


def flood_of_addresses(once, third_octet, seconds, threads=4):
    """Calls once(source) from threads threads for seconds, over 300 loopback addresses from
    127.0.<third_octet>.1 on; the count of calls of each thread."""
    stop = time.monotonic() + seconds
    sent = [0] * threads

    def flood(k):
        i = k
        while time.monotonic() < stop:
            a = i % 300
            once("127.0.%d.%d" % (third_octet + a // 250, 1 + a % 250))
            sent[k] += 1
            i += threads
    running = [threading.Thread(target=flood, args=(k,), daemon=True) for k in range(threads)]
    for t in running:
        t.start()
    for t in running:
        t.join(seconds + 15)
    return sent


def holding_addresses(n_addresses):
    def body(g):
        stop = threading.Event()
        holders = [Holder("127.0.0.%d" % (11 + a), stop) for a in range(n_addresses) for _ in range(3)]
        for h in holders:
            h.start()
        try:
            time.sleep(2.0)
            other = tool("127.0.0.50")
            for i in range(3):
                result, took = timed_resolve_all(other, 1 + i)
                # a refused resolve-all also ends with 0, but at once: this one runs its full second
                check(result == 0 and took >= 0.8, "a tool of a further address: %d after %.2f s" % (result, took),
                      g.lines()[-20:])
            other.close()
            check(sum(h.ended for h in holders) > 0, "the holders gave way to each other and to the newcomer")
            check(all(h.error is None for h in holders), "holders: %r" % [h.error for h in holders if h.error])
            check(g.count("Refused <address>127.0.0.50</address>") == 0, "the newcomer is never refused", g.lines())
            check(g.count("Gave way <address>127.0.0.") >= 1, "a line names an address that gave way", g.lines()[-20:])
            check(g.count(TABLE_FULL) == 0, "the gateway never filled the name service's table", g.lines()[-20:])
        finally:
            stop.set()
            for h in holders:
                h.join(5)
    with_gateway(body)


def test_resolves_held_by_four_addresses():
    holding_addresses(4)


def test_resolves_held_by_eight_addresses():
    holding_addresses(8)


def test_resolves_of_a_reconnecting_address():
    """One address reconnecting for 20 s with 8 resolve-alls per connection, each connection reset
    after 10 ms: the name service's table never fills, and every resolve of a tool of another address
    gets its final reply in time."""
    def body(g):
        stop = threading.Event()
        counts = [0] * 4
        batch = b"".join(gp.request(0x101, 1, 10 + i, struct.pack("<II", 0, 60000)) for i in range(8))

        def churn(k):
            while not stop.is_set():
                try:
                    c = tool("127.0.0.21")
                    c.send_raw(batch)
                    time.sleep(0.01)
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    c.close()
                    counts[k] += 1
                except (OSError, EOFError, ValueError, TimeoutError):
                    time.sleep(0.01)
        threads = [threading.Thread(target=churn, args=(k,), daemon=True) for k in range(4)]
        for t in threads:
            t.start()
        try:
            other = tool("127.0.0.22")
            end = time.monotonic() + 20
            rid, slow = 1, []
            while time.monotonic() < end:
                result, took = timed_resolve_all(other, rid, 500, wait=6.0)
                check(result in (0, 6), "resolve %d of the other tool: %d" % (rid, result))
                if took > 2.0:
                    slow.append(round(took, 2))
                rid += 1
            other.close()
        finally:
            stop.set()
            for t in threads:
                t.join(5)
        check(sum(counts) >= 200, "only %d reconnects" % sum(counts))
        check(not slow, "final replies of the other tool later than 2 s: %r" % slow)
        check(g.count(TABLE_FULL) == 0, "the name service's table never filled", g.lines()[-20:])
        # and the table is left to the rest of the process once the churn has gone
        fresh = tool("127.0.0.23")
        result, took = timed_resolve_all(fresh, 1)
        check(result == 0 and took >= 0.8, "a fresh tool: %d after %.2f s" % (result, took))
        fresh.close()
    with_gateway(body, BASE + "[CmpNameServiceClient]\nScanTimeSeconds=2\n")


def test_log_lines_of_many_addresses():
    """4 addresses each get their own line; then 300 addresses in turn for 15 s, every connection
    sending a request out of state and leaving with a reset: at most 40 lines, one of them the sum
    of what was left out."""
    bad = gp.request(1, 2, 1)  # BeginAuthentication before the version

    def once(source):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.bind((source, 0))
        c.settimeout(2)
        try:
            c.connect(("127.0.0.1", 1217))
            c.sendall(bad)
            c.recv(16)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        c.close()

    def body(g):
        before = len(g.lines())
        for a in range(4):
            once("127.0.3.%d" % (1 + a))
        time.sleep(0.5)
        added = g.lines()[before:]
        check(sum("Unexpected BeginAuthentication" in x for x in added) == 4, "each of 4 addresses its line", added)

        before = len(g.lines())
        sent = flood_of_addresses(once, 1, 15)
        time.sleep(0.5)
        added = g.lines()[before:]
        check(sum(sent) >= 600, "only %d connections" % sum(sent))
        check(len(added) <= 40, "%d lines in 15 s of %d connections" % (len(added), sum(sent)), added[:50])
        check(any("addresses left out" in x for x in added), "what was left out is summed", added)
        fresh = gp.Client("127.0.0.1", 1217, source=("127.0.0.9", 0))
        check(fresh.handshake() == (2, 0), "a fresh tool is served")
        fresh.close()
    with_gateway(body, QUIET)


def test_log_lines_of_a_flood_on_every_table():
    """300 addresses in turn for 16 s against small tables (16 connections, 1 per address, 12 channels
    of the own node, a tenure of 0.5 s): each address opens a second connection, opens a channel (and,
    when it gets one, closes it before any reply and opens again), starts a resolve, sends a request
    out of state and leaves with a reset, while 8 connections hold each a channel and 8 resolves (the
    gateway's whole part of the name service's table). The give-way,
    refusal and error lines of the gateway and of its TCP driver together: at most 40 in any 15 s."""
    bad = gp.request(1, 2, 1)  # BeginAuthentication before the version

    def stamp(line):
        # "2026-12-18T06:07:53.328Z: ..." -> seconds of the day
        try:
            t = line.split("T", 1)[1].split("Z", 1)[0]
            h, m, sec = t.split(":")
            return int(h) * 3600 + int(m) * 60 + float(sec)
        except (IndexError, ValueError):
            return None

    def body(g):
        holder = tool("127.0.2.1")
        address = gp.parse_resolve_reply(holder.call(0x101, 5, 9, bytes.fromhex("00020000") + bytes(12)).data, (2, 0))[0]["address"]
        holders = []
        for a in range(8):
            h = tool("127.0.2.%d" % (2 + a))
            h.send(3, 1, 10, gp.open_channel_data(address, buffer_size=2000))
            for i in range(8):
                resolve_all(h, 100 + i, 60000)
            holders.append(h)
        before = len(g.lines())

        def once(source):
            try:
                c = gp.Client("127.0.0.1", 1217, source=(source, 0), timeout=2)
                try:
                    # a second connection of the address: beyond MaxConnectionsPerPeer
                    gp.Client("127.0.0.1", 1217, source=(source, 0), timeout=2).close()
                except OSError:
                    pass
                try:
                    c.handshake(first_id=2)
                    r = c.call(3, 1, 10, gp.open_channel_data(address, buffer_size=2000), timeout=1.0)
                    if r.result == 0:
                        # closed before any reply, and opened again at once: kept from the node
                        c.call(3, 2, 11, r.data[:4], timeout=1.0)
                        c.send(3, 1, 12, gp.open_channel_data(address, buffer_size=2000))
                    resolve_all(c, 13, 60000)
                    c.send_raw(bad)
                    time.sleep(0.01)
                finally:
                    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    c.close()
            except (OSError, EOFError, ValueError, TimeoutError):
                pass

        sent = flood_of_addresses(once, 3, 16)
        time.sleep(0.5)
        added = [x for x in g.lines()[before:] if stamp(x) is not None]
        times = sorted(stamp(x) for x in added)
        most = max([sum(1 for u in times if t <= u < t + 15.0) for t in times] or [0])
        print("at most %d lines in a 15 s window, of %d connections" % (most, sum(sent)))
        check(sum(sent) >= 300, "only %d connections" % sum(sent))
        check(most <= 40, "%d lines in a 15 s window of %d connections" % (most, sum(sent)), added[:60])
        check(any("Refused" in x or "turned away" in x or "gave up" in x or "Gave way" in x for x in added),
              "the flood was refused or given way to", added[:60])
        for h in holders + [holder]:
            h.close()
    with_gateway(body, QUIET + "[CmpChannelServer]\nMaxChannels=12\n[CmpGateway]\nTenureMs=500\n"
                 "[CmpGwCommDrvTcp]\nMaxConnections=16\nMaxConnectionsPerPeer=1\n")


def test_local_clients_are_addresses_of_their_own():
    """Two clients over shared memory (MaxChannels 4, so 2 per client and 2 per address): the first
    holds 2 channels to the own node, and the second still gets one."""
    import gw_shm_test as shm
    shm.enter_namespace()

    def call(s, boxes, group, sub, rid, data=b""):
        to_gw, to_cl = boxes
        shm.put(s, to_gw, gp.request(group, sub, rid, data))
        while True:
            reply = shm.reply_of(s, to_cl)
            r_id, kind, result, size = gp.parse_reply_header(reply[:16])
            if kind == gp.FINAL:
                check(r_id == rid, "reply to %d, not %d" % (r_id, rid))
                return result, reply[16:16 + size]

    def local_tool(index):
        s, to_gw, to_cl = shm.connect(index, lock=True)
        boxes = (to_gw, to_cl)
        check(call(s, boxes, 1, 1, 1, gp.version_data(2, 0))[0] == 0, "version")
        check(call(s, boxes, 1, 2, 2)[0] == 0, "authentication")
        result, data = call(s, boxes, 0x101, 5, 3, bytes.fromhex("00020000") + bytes(8) + struct.pack("<I", 0))
        check(result == 0, "own address: %d" % result)
        return s, boxes, gp.parse_resolve_reply(data, (2, 0))[0]["address"]

    def body(g):
        first, first_boxes, address = local_tool(0)
        results = [call(first, first_boxes, 3, 1, 10 + i, gp.open_channel_data(address))[0] for i in range(3)]
        check(results == [0, 0, 391], "the first local tool's opens: %r" % results)
        second, second_boxes, address = local_tool(1)
        result, data = call(second, second_boxes, 3, 1, 10, gp.open_channel_data(address))
        check(result == 0 and len(data) == 12, "the second local tool's open: %d" % result, g.lines()[-20:])
    enter = gw.Gateway(BINARY, shm.BASE + "[CmpChannelServer]\nMaxChannels=4\n", prefix="gateway-gwnsshare-")

    def run(g):
        g.wait_for(shm.LISTENING, 10)
        body(g)
    gw.run_with(enter, run, settle=0.1)


if __name__ == "__main__":
    gw.main(globals(), None if LISTING else TEST)
