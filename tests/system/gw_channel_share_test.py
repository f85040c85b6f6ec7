#!/usr/bin/python3
"""How the tools' addresses share the channels of the real gateway over its TCP comm driver, driven by
the independent peer tests/peers/gw_protocol_peer.py: tools of one address take free channels of the
own node as they like; a channel once given is kept for a tenure; when a node (the own node, or a
controller behind the gateway played by a second gateway) refuses an open, a tool of an address
holding fewer of its channels gets the place of the channel held longest past its tenure of the
address holding the most, or waits its turn; busy addresses reopening at once never keep a tool of a
new address from being served in about ceil(A/P) tenures; and a full table of channels closing after
an identification makes no controller fence off the gateway. Every test runs in a network
namespace of its own; tests skip (exit 77) without unshare or ip.

Usage: gw_channel_share_test.py <binary> <test name>
"""
import math
import os
import signal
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
NO_FREE_CHANNEL = 391
UNKNOWN_CHANNEL = 417
IDENTIFY = bytes.fromhex("55CD1000 01000100") + bytes(12)
FENCED = "it closed a channel before any reply"


def udp(index, port):
    """A gateway's UDP block driver on loopback (its node address follows the port index) and its tool port."""
    return ("[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\nitf.0.portindex=%d\n"
            "[CmpGwCommDrvTcp]\nListenPort=%d\n" % (index, port))


def with_gateway(fn, extra=""):
    gw.enter_namespace("GW_CHANNEL_SHARE_TEST_NS")
    g = gw.Gateway(BINARY, BASE + extra, prefix="gateway-gwchshare-")
    gw.run_with(g, lambda g: (g.wait_for("Gateway reachable", 10), fn(g)))


def with_nodes(nodes, fn, extra=""):
    """The gateway under test (port index 0, tools on 1217) and further gateways as controllers behind
    it, each given as its extra configuration; fn(g, nodes) once all are up."""
    gw.enter_namespace("GW_CHANNEL_SHARE_TEST_NS")
    started = []
    try:
        for i, cfg in enumerate(nodes):
            started.append(gw.Gateway(BINARY, BASE + udp(i + 1, 1218 + i) + cfg, prefix="gateway-gwchshare-node-"))
        g = gw.Gateway(BINARY, BASE + udp(0, 1217) + extra, prefix="gateway-gwchshare-")

        def body(g):
            g.wait_for("Gateway reachable", 10)
            for n in started:
                n.wait_for("Gateway reachable", 10)
            fn(g, started)
        gw.run_with(g, body)
    finally:
        for n in started:
            try:
                os.kill(n.proc.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            n.close()


def tool(source="127.0.0.1", port=1217):
    c = gp.Client("127.0.0.1", port, source=(source, 0))
    c.handshake()
    return c


def own_address(c, rid):
    r = c.call(0x101, 5, rid, bytes.fromhex("00020000") + bytes(8) + (0).to_bytes(4, "little"))
    return gp.parse_resolve_reply(r.data, (2, 0))[0]["address"]


def node_address(port):
    c = tool(port=port)
    address = own_address(c, 9)
    c.close()
    return address


def open_channel(c, address, rid, timeout=10):
    """The final reply of an open: its result, and the channel handle's 4 bytes when opened."""
    r = c.call(3, 1, rid, gp.open_channel_data(address, buffer_size=2000), timeout=timeout)
    return r.result, r.data[:4]


def identify(c, handle, rid):
    return c.call(3, 3, rid, gp.send_data(int.from_bytes(handle, "little"), IDENTIFY), timeout=10).result


def opens(c, address, first_id, n, timeout=20.0):
    """n opens sent at once: the handles of those opened and the results of the others."""
    for i in range(n):
        c.send(3, 1, first_id + i, gp.open_channel_data(address, buffer_size=2000))
    handles, results = [], []
    deadline = time.monotonic() + timeout
    while len(handles) + len(results) < n:
        r = c.reply_skipping_keepalives(max(0.01, deadline - time.monotonic()))
        if r.kind != gp.FINAL:
            continue
        if r.result == 0:
            handles.append(r.data[:4])
        else:
            results.append(r.result)
    return handles, results


def test_own_node_channels_give_way_to_a_third_address():
    """Two addresses hold the own node's 4 channels, each used now and then; a tool of a third address
    gets one within 5 s (a tenure of 1 s), in the place of the one held longest; that one's tool finds
    it gone."""
    def body(g):
        holders = [tool("127.0.0.11"), tool("127.0.0.12")]
        address = own_address(holders[0], 9)
        held = []
        for h in holders:
            for i in range(2):
                result, handle = open_channel(h, address, 10 + i)
                check(result == 0, "a holder's open: %d" % result, g.lines())
                held.append((h, handle))
        for i, (h, handle) in enumerate(held):
            check(identify(h, handle, 20 + i) == 0, "a holder's identification")

        newcomer = tool("127.0.0.13")
        start = time.monotonic()
        result, handle = open_channel(newcomer, address, 10)
        took = time.monotonic() - start
        check(result == 0 and took < 5.0, "the third address: %d after %.1f s" % (result, took), g.lines())
        check(identify(newcomer, handle, 11) == 0, "the newcomer's identification")
        line = "Gave way <address>127.0.0.11</address>: a channel to the own node"
        g.wait_for(line, 10)
        check(g.count(line) == 1, "one line names the address that gave way", g.lines())

        answers = [identify(h, handle, 30 + i) for i, (h, handle) in enumerate(held)]
        check(answers == [UNKNOWN_CHANNEL, 0, 0, 0], "the holders' channels: %r" % answers)
        newcomer.close()
        for h in holders:
            h.close()
    with_gateway(body, "[CmpChannelServer]\nMaxChannels=4\n[CmpGateway]\nTenureMs=1000\n")


def test_tools_of_one_address_take_free_channels():
    """Tools of one address are refused no free channel: a second tool gets one while the first holds 2
    of 4; with 12 channels, 12 tools get one each."""
    def four(g):
        first = tool("127.0.0.11")
        address = own_address(first, 9)
        handles, refused = opens(first, address, 10, 2)
        check(len(handles) == 2, "the first tool's opens: %r" % refused, g.lines())
        second = tool("127.0.0.11")
        result, _ = open_channel(second, address, 10)
        check(result == 0, "the second tool's open: %d" % result, g.lines())
        second.close()
        first.close()
    with_gateway(four, "[CmpChannelServer]\nMaxChannels=4\n")

    def twelve(g):
        tools = [tool("127.0.0.11") for _ in range(12)]
        address = own_address(tools[0], 9)
        results = [open_channel(t, address, 10)[0] for t in tools]
        check(results == [0] * 12, "twelve tools of one address: %r" % results, g.lines())
        for t in tools:
            t.close()
    with_gateway(twelve, "[CmpChannelServer]\nMaxChannels=12\n")


def test_channels_of_a_node_behind_give_way():
    """A controller behind the gateway (a gateway with 4 channels): two connections of one address hold
    all 4, each used now and then; a tool of another address gets one within 10 s; a further tool of
    the first address, which then holds the most, is refused."""
    def body(g, nodes):
        address = node_address(1218)
        holders = [tool("127.0.0.11"), tool("127.0.0.11")]
        for h in holders:
            handles, refused = opens(h, address, 10, 2)
            check(len(handles) == 2, "a holder's opens: %r" % refused, g.lines())
            for i, handle in enumerate(handles):
                check(identify(h, handle, 20 + i) == 0, "a holder's identification")

        other = tool("127.0.0.12")
        start = time.monotonic()
        result, handle = open_channel(other, address, 10, timeout=15)
        took = time.monotonic() - start
        check(result == 0 and took < 10.0, "another address: %d after %.1f s" % (result, took), g.lines())
        check(identify(other, handle, 11) == 0, "its identification")
        line = "Gave way <address>127.0.0.11</address>: a channel to a node behind the gateway"
        g.wait_for(line, 10)
        check(g.count(line) == 1, "one line names the address that gave way", g.lines())

        third = tool("127.0.0.11")
        result, _ = open_channel(third, address, 10, timeout=15)
        check(result == NO_FREE_CHANNEL, "the holding address's further tool: %d" % result)
        check(nodes[0].count(FENCED) == 0, "the node fenced off no one", nodes[0].lines())
        for c in [third, other] + holders:
            c.close()
    with_nodes(["[CmpChannelServer]\nMaxChannels=4\n"], body, "[CmpGateway]\nTenureMs=1000\n")


def test_full_parting_table_fences_off_no_one():
    """One address fills every place of the channels closing after an identification: 32 channels to a
    node that then stops answering, closed before any reply. A close before any reply of another
    address, to another controller, must not make that controller fence off the gateway (its channel
    waits its turn for a place, open): a third tool still gets a channel there."""
    def body(g, nodes):
        silent, controller = nodes
        silent_address = node_address(1218)
        address = node_address(1219)
        hog = tool("127.0.0.11")
        handles, refused = opens(hog, silent_address, 100, 32)
        check(len(handles) == 32, "the hog's opens: %r" % refused, g.lines())
        os.kill(silent.proc.pid, signal.SIGSTOP)
        for i, handle in enumerate(handles):
            check(hog.call(3, 2, 200 + i, handle, timeout=10).result == 0, "the hog's close")

        closer = tool("127.0.0.12")
        result, handle = open_channel(closer, address, 10)
        check(result == 0, "the closer's open: %d" % result, g.lines())
        check(closer.call(3, 2, 11, handle, timeout=10).result == 0, "the closer's close")
        time.sleep(0.5)

        third = tool("127.0.0.13")
        result, handle = open_channel(third, address, 10)
        check(result == 0, "a third tool's open: %d" % result, controller.lines() + g.lines())
        check(controller.count(FENCED) == 0, "the controller fenced off no one", controller.lines())
        # the closer's channel waited its turn for a place, open: it was not closed at once
        check(g.count("holds the most of all") == 0, "no channel closed at once for want of a place", g.lines()[-30:])
        for c in (third, closer, hog):
            c.close()
    with_nodes(["[CmpChannelServer]\nMaxChannels=40\n", "[CmpChannelServer]\nMaxChannels=8\n"], body,
               "[CmpGateway]\nMaxChannelsPerClient=32\n")


class Attacker(threading.Thread):
    """A busy address: one connection that holds a channel to the node and sends identifications back
    to back; when it loses the channel (or its open is refused) it opens again at once."""

    def __init__(self, source, address, stop):
        super().__init__(daemon=True)
        self.source, self.address, self.stop = source, address, stop
        self.served = self.lost = 0
        self.error = None

    def run(self):
        try:
            c = tool(self.source)
        except (OSError, EOFError, ValueError, TimeoutError) as e:
            self.error = e
            return
        rid = 10
        try:
            while not self.stop.is_set():
                rid += 1
                result, handle = open_channel(c, self.address, rid, timeout=120)
                if result != 0:
                    continue
                while not self.stop.is_set():
                    rid += 1
                    if identify(c, handle, rid) != 0:
                        self.lost += 1
                        break
                    self.served += 1
        except (OSError, EOFError, ValueError, TimeoutError) as e:
            if not self.stop.is_set():
                self.error = e
        finally:
            c.close()


def login_over(c, handle, rid):
    """Creates and logs in a device session over the channel: whether the node answered both."""
    l7 = gw.peer("l7_peer")
    create = l7.create_session_body()
    r = c.call(3, 3, rid, gp.send_data(int.from_bytes(handle, "little"), l7.header(1, 10, 0, len(create)) + create), timeout=10)
    reply = l7.parse_reply(r.data) if r.result == 0 else None
    if reply is None or 0x21 not in l7.tags_of(reply):
        return False
    sid = l7.u32_of(l7.tags_of(reply)[0x21])
    r = c.call(3, 3, rid + 1, gp.send_data(int.from_bytes(handle, "little"), l7.header(1, 2, sid, 0)), timeout=10)
    return r.result == 0 and l7.login_session(l7.parse_reply(r.data)) == sid


TENURE_MS = 500
PLACES = 4


def busy_addresses(n, behind):
    """n busy addresses on the 4 channels of the own node (or of a controller behind the gateway); in
    each of 2 tries a tool of a new address opens, logs in and sends 3 identifications, within the
    promised ceil(A/P) tenures (with a margin for the loaded machine) of asking."""
    def body(g, address):
        stop = threading.Event()
        attackers = [Attacker("127.0.%d.%d" % (1 + a // 200, 1 + a % 200), address, stop) for a in range(n)]
        for a in attackers:
            a.start()
        try:
            time.sleep(2 * TENURE_MS / 1000.0)
            promise = math.ceil((n + 1) / PLACES) * TENURE_MS / 1000.0
            for attempt in range(2):
                honest = tool("127.0.3.%d" % (1 + attempt))
                start = time.monotonic()
                result, handle = open_channel(honest, address, 10, timeout=promise + 30)
                opened = time.monotonic() - start
                check(result == 0, "try %d: the new address's open: %d after %.1f s" % (attempt, result, opened), g.lines()[-30:])
                check(login_over(honest, handle, 20), "try %d: the new address logs in" % attempt, g.lines()[-30:])
                answers = [identify(honest, handle, 30 + i) for i in range(3)]
                took = time.monotonic() - start
                check(answers == [0, 0, 0], "try %d: its identifications: %r" % (attempt, answers), g.lines()[-30:])
                print("try %d: opened after %.1f s, served after %.1f s (promised %.1f s)" % (attempt, opened, took, promise))
                # "about": each turn also takes the close and the reopen through the channel layer, a
                # good part of so short a tenure, and the machine may be loaded
                check(took <= 1.5 * promise + 2 * TENURE_MS / 1000.0 + 3.0,
                      "try %d: served after %.1f s (opened after %.1f s), promised %.1f s" % (attempt, took, opened, promise))
                honest.close()
            # (a busy address may lose its connection itself when the connections' table is full)
            check(sum(a.served for a in attackers) > 0, "the busy addresses are served too")
        finally:
            stop.set()
            for a in attackers:
                a.join(10)
    config = "[CmpGateway]\nTenureMs=%d\nMaxChannelsPerClient=2\n" % TENURE_MS
    if behind:
        with_nodes(["[CmpChannelServer]\nMaxChannels=%d\n" % PLACES], lambda g, nodes: body(g, node_address(1218)), config)
    else:
        def own(g):
            c = tool("127.0.0.9")
            address = own_address(c, 9)
            c.close()
            body(g, address)
        with_gateway(own, "[CmpChannelServer]\nMaxChannels=%d\n" % PLACES + config)


def test_four_busy_addresses_on_the_own_node():
    busy_addresses(4, False)


def test_eight_busy_addresses_on_the_own_node():
    busy_addresses(8, False)


def test_sixty_four_busy_addresses_on_the_own_node():
    busy_addresses(64, False)


def test_four_busy_addresses_on_a_node_behind():
    busy_addresses(4, True)


def test_eight_busy_addresses_on_a_node_behind():
    busy_addresses(8, True)


def test_sixty_four_busy_addresses_on_a_node_behind():
    busy_addresses(64, True)


if __name__ == "__main__":
    gw.main(globals(), None if LISTING else TEST)
