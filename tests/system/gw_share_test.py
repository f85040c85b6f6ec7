#!/usr/bin/python3
"""What one tool, and the tools of one address, may take of the real gateway over its TCP comm driver,
driven by the independent peer tests/peers/gw_protocol_peer.py: resolves in the name service (cut,
bounded per tool, given way by an address holding the most, ended when it leaves) and channels to the own
node (per tool; the own node's channels give way to a tool of another address; a tool closing channels
before any reply keeps only itself out, at the own node and at another node behind the gateway), so
that another tool is still served. Every test runs in a network
namespace of its own; tests skip (exit 77) without unshare or ip.

Usage: gw_share_test.py <binary> <test name>
"""
import os
import struct
import sys
import time

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])

import namespace_gateway as gw  # noqa: E402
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


def tool(source="127.0.0.1"):
    c = gp.Client("127.0.0.1", 1217, source=(source, 0))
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
        # Their resolves leave the name service's table with them: within 5 s the other tool's
        # resolve runs its full second (one refused while the gateway still holds the hogs' ends
        # at once, also with 0).
        deadline, rid = time.monotonic() + 5.0, 2
        while True:
            result, took = timed_resolve_all(other, rid)
            if result == 0 and took >= 0.8 or time.monotonic() > deadline:
                break
            rid += 1
        check(result == 0 and 0.8 <= took < 5.0, "after the hogs left: %d after %.1f s" % (result, took))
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

        second = tool("127.0.0.2")
        r = second.call(3, 1, 10, gp.open_channel_data(own_address(second, 9)), timeout=10)
        check(r.result == 0 and len(r.data) == 12, "the second tool's open: %r" % r)
        second.close()
        hog.close()
    with_gateway(body, "[CmpChannelServer]\nMaxChannels=4\n")


def test_resolves_of_one_address():
    def body(g):
        hogs = [tool("127.0.0.11") for _ in range(10)]
        for h in hogs:
            for i in range(8):
                resolve_all(h, 100 + i, 60000)
        time.sleep(1.0)
        other = tool("127.0.0.12")
        result, took = timed_resolve_all(other, 1)
        check(result == 0 and 0.8 <= took < 5.0, "a tool of another address: %d after %.1f s" % (result, took))
        check(g.count("Gave way <address>127.0.0.11</address>") == 1, "one line names the address that gave way",
              g.lines())
        other.close()
        for h in hogs:
            h.close()
    # (a tenure of 1 s: the hogs' resolves have had theirs when the other tool comes)
    with_gateway(body, "[CmpNameServiceClient]\nScanTimeSeconds=2\n[CmpGateway]\nTenureMs=1000\n")


def test_own_node_channels_of_one_address():
    def body(g):
        hogs = [tool("127.0.0.11"), tool("127.0.0.11")]
        address = own_address(hogs[0], 9)
        for h in hogs:
            for i in range(4):
                h.send(3, 1, 10 + i, gp.open_channel_data(address))
        results = sorted(r.result for h in hogs for r in finals(h, 4, 20.0))
        check(results == [0] * 4 + [NO_FREE_CHANNEL] * 4, "eight opens from one address: %r" % results)
        other = tool("127.0.0.12")
        r = other.call(3, 1, 10, gp.open_channel_data(address), timeout=10)
        check(r.result == 0 and len(r.data) == 12, "a tool of another address: %r" % r)
        g.wait_for("Gave way <address>127.0.0.11</address>", 10)
        other.close()
        for h in hogs:
            h.close()
    with_gateway(body, "[CmpChannelServer]\nMaxChannels=4\n[CmpGateway]\nTenureMs=1000\n")


def open_and_close(c, address, request_id):
    """Opens a channel and closes it at once, sending nothing: the open's result."""
    r = c.call(3, 1, request_id, gp.open_channel_data(address), timeout=10)
    if r.result == 0:
        c.call(3, 2, request_id + 1, r.data[:4], timeout=10)
    return r.result


def test_close_before_reply_keeps_out_only_that_tool():
    def body(g):
        churner = tool("127.0.0.11")
        address = own_address(churner, 9)
        other = tool("127.0.0.12")
        served = []
        start = time.monotonic()
        rid = 100
        while time.monotonic() - start < 12.0:
            open_and_close(churner, address, rid)
            if rid % 10 == 0:
                r = other.call(3, 1, rid, gp.open_channel_data(address), timeout=10)
                if r.result == 0:
                    served.append(time.monotonic() - start)
                    # a request and its reply, then the close: the other tool keeps itself in
                    other.call(3, 3, rid + 1, gp.send_data(struct.unpack("<I", r.data[:4])[0], bytes.fromhex("01020000")), timeout=10)
                    other.call(3, 2, rid + 2, r.data[:4], timeout=10)
            rid += 3
            time.sleep(0.3)
        gaps = [b - a for a, b in zip([0.0] + served, served + [time.monotonic() - start])]
        check(served and max(gaps) < 10.0, "the other tool served at %r" % served)
        check(g.count("Refused <address>127.0.0.11</address>: open within 30 s of closing a channel") >= 1,
              "the refusal is logged naming the tool's address", g.lines())
        check(g.count("open within 30 s of closing a channel") <= 3, "at most one line per 10 s", g.lines())
        churner.close()
        other.close()

        # two tools that opened and never sent leave; a new tool gets a channel at once
        leavers = [tool("127.0.0.13"), tool("127.0.0.14")]
        for i, c in enumerate(leavers):
            check(c.call(3, 1, 10, gp.open_channel_data(address), timeout=10).result == 0, "leaver %d" % i)
        for c in leavers:
            c.close()
        time.sleep(0.5)
        newcomer = tool("127.0.0.15")
        start = time.monotonic()
        r = newcomer.call(3, 1, 10, gp.open_channel_data(address), timeout=10)
        check(r.result == 0 and time.monotonic() - start < 5.0, "the newcomer: %r" % r)
        newcomer.close()
    with_gateway(body, "[CmpChannelServer]\nMaxChannels=4\n")



def test_close_before_reply_to_another_node():
    """A second gateway plays the controller: its channel server fences off a sender whose channel
    closed before any reply. Tools of the first gateway that open a channel to it and close it, or
    leave, at once must not get the first gateway's address fenced off: another tool still gets a
    channel there."""
    gw.enter_namespace("GW_SHARE_TEST_NS")
    node = gw.Gateway(BINARY, BASE + "[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\nitf.0.portindex=1\n"
                      "[CmpGwCommDrvTcp]\nListenPort=1218\n[CmpChannelServer]\nMaxChannels=8\n", prefix="gateway-gwshare-node-")

    def body(g):
        node.wait_for("Gateway reachable", 10)
        c = gp.Client("127.0.0.1", 1218)
        c.handshake()
        address = own_address(c, 9)
        c.close()

        closer = tool("127.0.0.11")
        r = closer.call(3, 1, 10, gp.open_channel_data(address), timeout=10)
        check(r.result == 0, "the closer's open: %r" % r, g.lines())
        check(closer.call(3, 2, 11, r.data[:4], timeout=10).result == 0, "the close")
        leaver = tool("127.0.0.12")
        check(leaver.call(3, 1, 10, gp.open_channel_data(address), timeout=10).result == 0, "the leaver's open")
        leaver.close()
        time.sleep(0.5)

        other = tool("127.0.0.13")
        r = other.call(3, 1, 10, gp.open_channel_data(address), timeout=10)
        check(r.result == 0 and len(r.data) == 12, "another tool's open: %r" % r, node.lines())
        check(node.count("it closed a channel before any reply") == 0, "the node fenced off no one", node.lines())
        other.close()
        closer.close()
    try:
        g = gw.Gateway(BINARY, BASE + "[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\nitf.0.portindex=0\n",
                       prefix="gateway-gwshare-")
        gw.run_with(g, lambda g: (g.wait_for("Gateway reachable", 10), body(g)))
    finally:
        node.close()


if __name__ == "__main__":
    gw.main(globals(), None if LISTING else TEST)
