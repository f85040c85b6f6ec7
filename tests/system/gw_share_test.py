#!/usr/bin/python3
"""What one tool may take of the real gateway over its TCP comm driver, driven by the independent peer
tests/peers/gw_protocol_peer.py: its resolves in the name service (cut, bounded, ended when it leaves)
and its channels to the own node, so that another tool is still served. Every test runs in a network
namespace of its own; tests skip (exit 77) without unshare or ip.

Usage: gw_share_test.py <binary> <test name>
"""
import importlib.util
import os
import struct
import sys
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
        "CmpGateway.Filter=0xFFFFFFFF\n")
NO_MEMORY = 6
NO_FREE_CHANNEL = 391
FOREVER = 0xFFFFFFFF


def with_gateway(fn, extra=""):
    gw.enter_namespace("GW_SHARE_TEST_NS")
    g = gw.Gateway(BINARY, BASE + extra, prefix="gateway-gwshare-")
    gw.run_with(g, lambda g: (g.wait_for("Gateway reachable", 10), fn(g)))


def tool():
    c = gp.Client("127.0.0.1", 1217)
    c.handshake()
    return c


def resolve_all(c, request_id, timeout_ms):
    c.send(0x101, 1, request_id, struct.pack("<II", 0, timeout_ms))


def finals(c, n, timeout=10.0):
    """The next n final replies of a tool (partial replies and keep-alives skipped)."""
    deadline = time.monotonic() + timeout
    got = []
    while len(got) < n:
        r = c.reply_skipping_keepalives(max(0.01, deadline - time.monotonic()))
        if r.kind == gp.FINAL:
            got.append(r)
    return got


def timed_resolve_all(c, request_id):
    """A resolve-all of 1 s: its final result and how long it took."""
    start = time.monotonic()
    r = c.call(0x101, 1, request_id, struct.pack("<II", 0, 1000), timeout=10)
    return r.result, time.monotonic() - start


def test_resolves_of_one_tool():
    def body(g):
        hog = tool()
        for i in range(100):
            resolve_all(hog, 100 + i, FOREVER)
        # the hog's own resolves beyond its quota of 8 are refused at once; the others keep running
        refused = finals(hog, 92)
        check(all(r.result == NO_MEMORY for r in refused), "refused %r" % refused[:3])
        check(sorted(r.request_id for r in refused) == list(range(108, 200)), "the last 92 are refused")

        other = tool()
        result, took = timed_resolve_all(other, 1)
        check(result == 0 and took < 5.0, "while the hog stays: %d after %.1f s" % (result, took))

        # Nine more hogs fill the name service's table of 80 with the first; all of them leave.
        hogs = [hog]
        for _ in range(9):
            h = tool()
            for i in range(8):
                resolve_all(h, 100 + i, FOREVER)
            hogs.append(h)
        time.sleep(0.5)
        for h in hogs:
            h.close()
        result, took = timed_resolve_all(other, 2)
        check(result == 0 and took < 5.0, "after the hogs left: %d after %.1f s" % (result, took))
        other.close()
    with_gateway(body, "[CmpNameServiceClient]\nScanTimeSeconds=2\n")


def own_address(c, rid):
    r = c.call(0x101, 5, rid, bytes.fromhex("00020000") + bytes(8) + struct.pack("<I", 0))
    return gp.parse_resolve_reply(r.data, (2, 0))[0]["address"]


def test_channels_of_one_tool():
    def body(g):
        hog = tool()
        address = own_address(hog, 9)
        for i in range(8):
            hog.send(3, 1, 10 + i, gp.open_channel_data(address))
        results = sorted(r.result for r in finals(hog, 8, 20.0))
        check(results == [0, 0] + [NO_FREE_CHANNEL] * 6, "eight opens of one tool: %r" % results)

        second = tool()
        r = second.call(3, 1, 10, gp.open_channel_data(own_address(second, 9)), timeout=10)
        check(r.result == 0 and len(r.data) == 12, "the second tool's open: %r" % r)
        second.close()
        hog.close()
    with_gateway(body, "[CmpChannelServer]\nMaxChannels=4\n")


if __name__ == "__main__":
    gw.main(globals(), None if LISTING else TEST)
