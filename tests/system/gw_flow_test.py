#!/usr/bin/python3
"""What tools that do not play along leave to the others, on the real binary over its TCP comm driver
(tests/peers/gw_protocol_peer.py as the tools): a tool that sends without ever reading its replies,
a stream of quick connect/close cycles, stalled large requests and a flood of reconnects with bad
requests. Every test runs in a network namespace of its own and
talks over loopback; tests skip (exit 77) without unshare or ip.

Usage: gw_flow_test.py <binary> <test name>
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
l7 = gw.peer("l7_peer")

BASE = (";linux\n[SysMem]\nLinux.Memlock=0\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\n"
        "CmpGwCommDrvTcp.Filter=0xFFFFFFFF\nCmpGateway.Filter=0xFFFFFFFF\n")
REACHABLE = "GWCommDrvTCP: Gateway reachable at <address>0.0.0.0:1217</address>"
IDENTIFY = bytes.fromhex("55CD1000 01000100") + bytes(12)
CANCEL, NOT_FOUND = 5, 454


def with_gateway(fn, extra=""):
    gw.enter_namespace("GW_FLOW_TEST_NS")
    g = gw.Gateway(BINARY, BASE + extra, prefix="gateway-gwflow-")

    def body(g):
        g.wait_for(REACHABLE, 10)
        fn(g)
    gw.run_with(g, body)


def client(source="127.0.0.1"):
    return gp.Client("127.0.0.1", 1217, source=(source, 0))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_own(c, rid, buffer_size=10000):
    r = c.call(0x101, 5, rid, bytes.fromhex("00020000") + bytes(8) + struct.pack("<I", 0))
    address = gp.parse_resolve_reply(r.data, (2, 0))[0]["address"]
    r = c.call(3, 1, rid + 1, gp.open_channel_data(address, buffer_size))
    check(r.result == 0 and len(r.data) == 12, "open: %r" % r)
    return struct.unpack("<II", r.data[:8])


def l7_call(c, rid, handle, group, service, payload=b"", session=0):
    r = c.call(3, 3, rid, gp.send_data(handle, l7.header(group, service, session, len(payload)) + payload))
    check(r.result == 0, "layer-7 call %d/%d: %r" % (group, service, r))
    return l7.parse_reply(r.data)


def login(c, rid, handle):
    """A session of the device's own layer-7 server, logged in: its id."""
    sid = l7.u32_of(l7.tags_of(l7_call(c, rid, handle, 1, 10, l7.create_session_body()))[0x21])
    check(l7.login_session(l7_call(c, rid + 1, handle, 1, 2, session=sid)) == sid, "login")
    return sid


def test_tool_that_never_reads():
    """A tool pipelines layer-7 echo requests of 90,000 bytes over a channel and never reads: the
    gateway grows by less than 16 MB in 10 s (it grew by about 8 MB a second without a bound) while
    another tool is served all along."""
    def body(g):
        slow = client()
        slow.handshake()
        handle, granted = open_own(slow, 10, 400000)
        check(granted >= 100000, "granted %d" % granted)
        other = client()
        other.handshake()
        other_handle, _ = open_own(other, 10)
        base = rss_kib(g.proc.pid)
        sid = login(slow, 20, handle)
        echo = l7.body(l7.u32(0x51, 5), l7.u32(0x52, 90000), l7.data(0x53, bytes(8)))
        r = l7_call(slow, 30, handle, 1, 5, echo, sid)
        check(r is not None and r["length"] > 90000, "echo of 90,000 bytes: %r" % (r and r["length"]))
        # small requests, replies of 90,000 bytes
        batch = gp.send_data(handle, l7.header(1, 5, sid, len(echo)) + echo)
        batch = b"".join(gp.request(3, 3, 100 + i, batch) for i in range(500))
        slow.sock.setblocking(False)
        stop = time.monotonic() + 10
        peak, served, pending, rid, sent_bytes = base, 0, b"", 1000, 0
        while time.monotonic() < stop:
            try:
                if not pending:
                    pending = batch
                n = slow.sock.send(pending)
                pending = pending[n:]
                sent_bytes += n
            except BlockingIOError:
                pass
            if served < int((10 - (stop - time.monotonic())) / 0.25):
                t0 = time.monotonic()
                r = other.call(3, 3, rid, gp.send_data(other_handle, IDENTIFY), timeout=5)
                check(r.result == 0 and r.data[:8] == bytes.fromhex("55CD1000 81000100"), "other tool: %r" % r, g.lines())
                check(time.monotonic() - t0 < 2, "other tool answered in %.2f s" % (time.monotonic() - t0))
                served += 1
                rid += 1
            peak = max(peak, rss_kib(g.proc.pid))
            time.sleep(0.001)
        check(served >= 20, "other tool served %d times" % served)
        check(peak - base < 16 * 1024, "gateway grew by %d KiB (tool sent %d bytes)" % (peak - base, sent_bytes), g.lines())
        slow.close()
        r = other.call(3, 3, rid, gp.send_data(other_handle, IDENTIFY))
        check(r.result == 0, "other tool after the slow one left: %r" % r)
        other.close()
    with_gateway(body, "[CmpChannelServer]\nBufferSize=4000000\nMaxChannels=4\n")


def test_quick_connect_close_cycles():
    """2,000 quick connect/close cycles, many of them reset right after a request, refuse or reset no
    other connection: every cycle that does the version and authentication exchange gets through it,
    a tool connected before is served throughout, and a fresh one after."""
    def body(g):
        steady = client()
        steady.handshake()
        failures, errors = [], []
        version = gp.request(1, 1, 1, gp.version_data(2, 0))
        cancel = gp.request(1, CANCEL, 3, struct.pack("<I", 7))

        def cycles():
            try:
                for i in range(2000):
                    # many source addresses, so that no per-address limit of the driver comes into play
                    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    c.bind(("127.0.1.%d" % (1 + i % 200), 0))
                    c.settimeout(3)
                    try:
                        c.connect(("127.0.0.1", 1217))
                        if i % 4 in (0, 2):
                            t = gp.Client.__new__(gp.Client)
                            t.sock, t.buf = c, b""
                            t.handshake()
                        if i % 4 in (1, 2):
                            # a request, then a reset: the reply's send fails in the gateway
                            c.sendall(version if i % 4 == 1 else cancel)
                            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    except (OSError, EOFError, ValueError, TimeoutError) as e:
                        failures.append((i, repr(e)))
                    c.close()
            except Exception as e:  # noqa: BLE001 - reported by the main thread
                errors.append(e)
        t = threading.Thread(target=cycles)
        t.start()
        rid = 100
        while t.is_alive():
            r = steady.call(1, CANCEL, rid, struct.pack("<I", 7), timeout=3)
            check(r.result == NOT_FOUND, "steady tool during the cycles: %r" % r, g.lines())
            rid += 1
            time.sleep(0.01)
        t.join()
        check(not errors, "cycles: %r" % errors)
        check(not failures, "%d cycles refused or reset, first %r" % (len(failures), failures[:5]), g.lines())
        r = steady.call(1, CANCEL, rid, struct.pack("<I", 7))
        check(r.result == NOT_FOUND, "steady tool after the cycles: %r" % r)
        t0 = time.monotonic()
        fresh = client()
        fresh.handshake()
        check(time.monotonic() - t0 < 3, "fresh tool served in %.2f s" % (time.monotonic() - t0))
        fresh.close()
        steady.close()
    # the driver accepts one connection per communication cycle: a short cycle keeps the test short
    with_gateway(body, "[CM]\nCommCycleInterval=1\n")


def test_stalled_large_requests():
    """64 authenticated connections from 4 addresses each send 2 MiB - 1 bytes of one request and
    stall: the gateway grows by less than 64 MB (it grew by about 136 MB while request data in
    assembly counted toward no bound), and a fresh tool is served afterwards."""
    def body(g):
        tools = []
        for i in range(64):
            c = client("127.0.0.%d" % (11 + i // 16))
            c.handshake()
            tools.append(c)
        base = rss_kib(g.proc.pid)
        header = struct.pack("<IHHII", gp.REQUEST_MAGIC, 1, CANCEL, 9, 0x200000)
        chunk = bytes(0x10000)
        peak = base
        deadline = time.monotonic() + 20
        for c in tools:
            c.sock.settimeout(0.5)
            left = 0x200000 - 1 - len(header)
            try:
                c.sock.sendall(header)
                while left > 0 and time.monotonic() < deadline:
                    n = c.sock.send(chunk[:min(left, len(chunk))])
                    left -= n
            except (OSError, TimeoutError):
                pass  # not read on (held), or dropped
            peak = max(peak, rss_kib(g.proc.pid))
        for _ in range(10):
            time.sleep(0.2)
            peak = max(peak, rss_kib(g.proc.pid))
        check(peak - base < 64 * 1024, "gateway grew by %d KiB" % (peak - base), g.lines())
        check(g.count("Gateway: Bytes held for all clients exceed") >= 1, "the bound of all was reached", g.lines())
        fresh = client("127.0.0.20")
        check(fresh.handshake() == (2, 0), "a fresh tool is served")
        fresh.close()
        for c in tools:
            c.close()
    with_gateway(body)


QUIET = ";linux\n[SysMem]\nLinux.Memlock=0\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0x0000000F\n"


def test_reconnect_flood_log_lines():
    """15 s of reconnects from two addresses, each connection sending requests out of state and a
    version too small, then leaving with a reset: at most 20 log lines (one per address per 10 s;
    it was about 350 a second while the limit started afresh with each connection)."""
    def body(g):
        before = len(g.lines())
        bad = (gp.request(1, 2, 1) + gp.request(1, 1, 2, gp.version_data(0, 4)) + gp.request(3, 1, 3, gp.open_channel_data()))
        stop = time.monotonic() + 15
        cycles = 0
        while time.monotonic() < stop:
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.bind(("127.0.0.%d" % (31 + cycles % 2), 0))
            c.settimeout(2)
            try:
                c.connect(("127.0.0.1", 1217))
                c.sendall(bad)
                if cycles % 2:
                    c.recv(16)
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            c.close()
            cycles += 1
        time.sleep(0.5)
        added = g.lines()[before:]
        check(cycles >= 500, "only %d reconnects" % cycles)
        check(len(added) <= 20, "%d lines in 15 s of %d reconnects" % (len(added), cycles), added[:40])
        check(any("lines of this address left out" in x for x in added), "the left-out count is logged", added)
        fresh = client()
        check(fresh.handshake() == (2, 0), "a fresh tool is served")
        fresh.close()
    gw.enter_namespace("GW_FLOW_TEST_NS")
    g = gw.Gateway(BINARY, QUIET, prefix="gateway-gwflow-")

    def run(g):
        g.wait_for(REACHABLE, 10)
        body(g)
    gw.run_with(g, run)


if __name__ == "__main__":
    gw.main(globals(), None if LISTING else TEST)
