#!/usr/bin/python3
"""What tools that do not play along leave to the others, on the real binary over its TCP comm driver
(tests/peers/gw_protocol_peer.py as the tools): a tool that sends without ever reading its replies,
and a stream of quick connect/close cycles. Every test runs in a network namespace of its own and
talks over loopback; tests skip (exit 77) without unshare or ip.

Usage: gw_flow_test.py <binary> <test name>
"""
import importlib.util
import os
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])

spec = importlib.util.spec_from_file_location("namespace_gateway", os.path.join(HERE, "namespace_gateway.py"))
gw = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gw)
check = gw.check
gp = gw.peer("gw_protocol_peer")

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
    return struct.unpack("<I", r.data[:4])[0]


def test_tool_that_never_reads():
    """A tool pipelines identification requests over a channel and never reads: the gateway grows by
    less than 64 MB while another tool is served all along."""
    def body(g):
        slow = client()
        slow.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.handshake()
        handle = open_own(slow, 10)
        other = client()
        other.handshake()
        other_handle = open_own(other, 10)
        base = rss_kib(g.proc.pid)
        batch = gp.send_data(handle, IDENTIFY)
        batch = b"".join(gp.request(3, 3, 100 + i, batch) for i in range(500))
        slow.sock.setblocking(False)
        stop = time.monotonic() + 8
        peak, served, pending, rid = base, 0, b"", 1000
        while time.monotonic() < stop:
            try:
                if not pending:
                    pending = batch
                pending = pending[slow.sock.send(pending):]
            except BlockingIOError:
                pass
            if served < int((8 - (stop - time.monotonic())) / 0.25):
                t0 = time.monotonic()
                r = other.call(3, 3, rid, gp.send_data(other_handle, IDENTIFY), timeout=5)
                check(r.result == 0 and r.data[:8] == bytes.fromhex("55CD1000 81000100"), "other tool: %r" % r, g.lines())
                check(time.monotonic() - t0 < 2, "other tool answered in %.2f s" % (time.monotonic() - t0))
                served += 1
                rid += 1
            peak = max(peak, rss_kib(g.proc.pid))
            time.sleep(0.001)
        check(served >= 20, "other tool served %d times" % served)
        check(peak - base < 64 * 1024, "gateway grew by %d KiB" % (peak - base), g.lines())
        slow.close()
        r = other.call(3, 3, rid, gp.send_data(other_handle, IDENTIFY))
        check(r.result == 0, "other tool after the slow one left: %r" % r)
        other.close()
    with_gateway(body)


def test_quick_connect_close_cycles():
    """2,000 quick connect/close cycles (some half-way through a request, some reset) refuse or reset
    no other connection: a tool connected before is served throughout, and a fresh one after."""
    def body(g):
        steady = client()
        steady.handshake()
        errors = []

        def cycles():
            try:
                for i in range(2000):
                    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    c.bind(("127.0.0.3", 0))
                    # a full accept queue drops the SYN: that cycle is given up after 0.1 s, not retried after 1 s
                    c.settimeout(0.1)
                    try:
                        c.connect(("127.0.0.1", 1217))
                        if i % 3 == 1:
                            c.sendall(gp.request(1, 1, 1, gp.version_data(2, 0))[:9])
                        if i % 5 == 2:
                            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    except OSError:
                        pass  # the driver may refuse the cycling address itself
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
        check(rid > 110, "steady tool asked %d times" % (rid - 100))
        r = steady.call(1, CANCEL, rid, struct.pack("<I", 7))
        check(r.result == NOT_FOUND, "steady tool after the cycles: %r" % r)
        t0 = time.monotonic()
        fresh = client()
        fresh.handshake()
        check(time.monotonic() - t0 < 3, "fresh tool served in %.2f s" % (time.monotonic() - t0))
        fresh.close()
        steady.close()
    with_gateway(body)


if __name__ == "__main__":
    gw.main(globals(), None if LISTING else TEST)
