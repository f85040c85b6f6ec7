#!/usr/bin/python3
"""The gateway server of the real binary over its TCP comm driver, driven by the independent peer
tests/peers/gw_protocol_peer.py: start lines, version negotiation, connection states, keep-alives,
inactivity, framing, bad input, settings, the peer filter on veth pairs (namespaces the test makes,
documentation ranges only), a held listening port, the connection limits with the connection that
gives way when all places are taken to a newcomer that has authenticated (never one whose tool waits
for its reply while its address has an idle one; connections that only open take no place), the
count settings' lines and a port the system chooses, slow
connections at a descriptor limit of 256 and quick reconnects. Every test runs in a network namespace of its
own; tests skip (exit 77) without unshare or ip.

Usage: gw_tcp_test.py <binary> <test name>
"""
import os
import resource
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])

import namespace_gateway as gw  # noqa: E402
check = gw.check
gp = gw.peer("gw_protocol_peer")
l7 = gw.peer("l7_peer")

BASE = (";linux\n[SysMem]\nLinux.Memlock=0\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\n"
        "CmpGwCommDrvTcp.Filter=0xFFFFFFFF\nCmpGateway.Filter=0xFFFFFFFF\n")
TAG = "gwt%d" % os.getpid()
REACHABLE = "GWCommDrvTCP: Gateway reachable at <address>%s:%d</address>"


def with_gateway(fn, extra="", wait_line=REACHABLE % ("0.0.0.0", 1217)):
    gw.enter_namespace("GW_TCP_TEST_NS")
    g = gw.Gateway(BINARY, BASE + extra, prefix="gateway-gwtcp-")

    def body(g):
        if wait_line:
            g.wait_for(wait_line, 10)
        fn(g)
    gw.run_with(g, body)


def client(port=1217):
    return gp.Client("127.0.0.1", port)


def test_start_lines():
    def body(g):
        check(g.count(REACHABLE % ("0.0.0.0", 1217)) == 1, "reachable line", g.lines())
        # The logger keeps the first 127 characters of an entry: each line of the warning is whole.
        for line in ("GWCommDrvTCP: any host reaching <address>0.0.0.0:1217</address> can open channels to the controllers behind it",
                     "GWCommDrvTCP: and this device's own services: identification, anonymous login, settings reads and writes, the logger",
                     "GWCommDrvTCP: to close the port to other hosts set [CmpGwCommDrvTcp] LocalAddress=127.0.0.1 or PeerAddress"):
            check(g.count(line) == 1, "warning line: " + line, g.lines())
    with_gateway(body)


def test_loopback_has_no_warning():
    def body(g):
        check(g.count("can open channels to the controllers") == 0, "no warning on loopback", g.lines())
    with_gateway(body, "[CmpGwCommDrvTcp]\nLocalAddress=127.0.0.1\nListenPort=1300\n", REACHABLE % ("127.0.0.1", 1300))


def test_version_negotiation():
    def body(g):
        c = client()
        rid = b"\x11\x22\x33\x44"
        c.send_raw(bytes.fromhex("6B6A77B6 01000100") + rid + bytes.fromhex("04000000") + bytes.fromhex("00000700"))
        raw = c.buf
        r = c.reply()
        check((r.request_id, r.kind, r.result, r.data) == (0x44332211, 1, 0, bytes.fromhex("00000500")), "0.7 -> 0.5: %r" % r)
        del raw
        r = c.call(1, 1, 2, gp.version_data(0, 4))
        check((r.result, r.data) == (450, b""), "0.4 -> 450: %r" % r)
        r = c.call(1, 1, 3, gp.version_data(7, 3))
        check((r.result, r.data) == (0, bytes.fromhex("02000000")), "7.3 -> 2.0: %r" % r)
        r = c.call(1, 1, 4, gp.version_data(1, 9) + b"extra")
        check((r.result, r.data) == (0, bytes.fromhex("01000000")), "1.9 -> 1.0, extra bytes ignored: %r" % r)
        g.wait_for("too small. Minimum required version is <version_req>0.5</version_req>", 5)
        check(g.count("too small. Minimum required version is <version_req>0.5</version_req>") == 1, "0.4 logged", g.lines())
        c.close()
    with_gateway(body)


def test_raw_reply_bytes():
    def body(g):
        s = socket.create_connection(("127.0.0.1", 1217), timeout=5)
        s.sendall(bytes.fromhex("6B6A77B6 01000100 07000000 04000000 00000700"))
        got = b""
        while len(got) < 20:
            got += s.recv(20 - len(got))
        check(got == bytes.fromhex("04EFEFB3 07000000 01000000 04000000 00000500"), "reply bytes %s" % got.hex())
        s.close()
    with_gateway(body)


def test_connection_states():
    def body(g):
        c = client()
        r = c.call(3, 1, 1, gp.open_channel_data())
        check(r.result == 449, "open before anything: %r" % r)
        r = c.call(1, 2, 2)
        check(r.result == 449, "BeginAuthentication before version: %r" % r)
        check(c.call(1, 1, 3, gp.version_data(2, 0)).result == 0, "version")
        r = c.call(0x101, 1, 4, bytes(8))
        check(r.result == 449, "resolve before BeginAuthentication: %r" % r)
        check(c.call(1, 2, 5).result == 0, "BeginAuthentication")
        check(c.call(1, 2, 6).result == 449, "BeginAuthentication again")
        check(c.call(1, 1, 7, gp.version_data(2, 0)).result == 449, "version after BeginAuthentication")
        c.close()
    with_gateway(body)


def test_keepalives():
    def body(g):
        new = client()
        check(new.handshake(2, 0) == (2, 0), "2.0")
        old = client()
        check(old.handshake(1, 0) == (1, 0), "1.0")
        start = time.monotonic()
        times = []
        while time.monotonic() - start < 10:
            try:
                r = new.reply(10 - (time.monotonic() - start))
            except TimeoutError:
                break
            check((r.request_id, r.kind, r.result, r.data) == (0, gp.KEEPALIVE, gp.KEEPALIVE_RESULT, b""), "keep-alive %r" % r)
            times.append(time.monotonic() - start)
            new.send(1, 16, 99)  # never answered
        check(len(times) >= 3, "keep-alives at %r" % times)
        gaps = [b - a for a, b in zip(times, times[1:])]
        check(all(2.5 < gap < 5.0 for gap in gaps), "keep-alive gaps %r" % gaps)
        try:
            r = old.reply(0.5)
            check(False, "1.0 client got %r" % r)
        except TimeoutError:
            pass
        new.close()
        old.close()
    with_gateway(body)


def test_inactivity():
    def body(g):
        check(g.count("Invalid configuration for inactivity timeout. Using <timeout>5000</timeout> ms") == 1, "clamped", g.lines())
        silent = client()
        alive = client()
        # both end the version and authentication exchange, which must end within 10 s of the accept
        silent.handshake(1)
        alive.handshake(1)
        start = time.monotonic()
        dropped = None
        # The live client sends from the start: it is as old as the silent one, so it must not wait out
        # the silent one's time-out unheard.
        while time.monotonic() - start < 30:
            alive.send(1, 16, 1)
            if dropped is None and silent.closed_by_peer(1.0):
                dropped = time.monotonic() - start
            check(dropped is not None or time.monotonic() - start < 8.0, "silent client not dropped")
            check(not alive.closed_by_peer(0.0 if dropped is None else 1.0),
                  "client sending keep-alives dropped at %.1f s" % (time.monotonic() - start))
        check(4.0 < dropped < 8.0, "dropped after %.1f s" % dropped)
        alive.close()
        silent.close()
    with_gateway(body, "[CmpGateway]\nInactivityTimeoutMs=1000\n")


def test_framing():
    def body(g):
        c = client()
        for b in gp.request(1, 1, 1, gp.version_data(2, 0)):
            c.send_raw(bytes([b]))
            time.sleep(0.01)
        r = c.reply()
        check((r.request_id, r.result, r.data) == (1, 0, bytes.fromhex("02000000")), "byte by byte: %r" % r)
        batch = (gp.request(1, 2, 2) + gp.request(1, 5, 3, struct.pack("<I", 77)) + gp.request(1, 16, 4)
                 + gp.request(2, 1, 5) + gp.request(1, 7, 6))
        c.send_raw(batch)
        got = [c.reply_skipping_keepalives() for _ in range(4)]
        check([(r.request_id, r.result) for r in got] == [(2, 0), (3, 454), (5, 452), (6, 452)], "batch: %r" % got)
        c.close()
    with_gateway(body)


def test_bad_input():
    def body(g):
        good = client()
        good.handshake()
        for bad in (struct.pack("<IHHII", 0, 1, 1, 1, 0), struct.pack("<IHHII", gp.REQUEST_MAGIC, 1, 1, 1, 0x200001)):
            c = client()
            c.send_raw(bad)
            check(c.closed_by_peer(3.0), "bad header %s closes" % bad.hex())
            c.close()
        cases = [((1, 1, gp.version_data(2, 0)[:3]), 448), ((1, 5, b"\0\0\0"), 448), ((1, 5, struct.pack("<I", 12345)), 454),
                 ((2, 1, b""), 452), ((1, 7, b""), 452), ((3, 4, b""), 452), ((0x101, 4, bytes(8)), 452)]
        c = client()
        c.call(1, 1, 1, gp.version_data(2, 0))
        for i, ((group, sub, data), result) in enumerate(cases):
            if group == 3:
                check(c.call(1, 2, 50).result == 0, "authenticate")
            r = c.call(group, sub, 100 + i, data)
            check(r.result == result, "%d/%d %s: %r" % (group, sub, data.hex(), r))
        check(good.call(1, 5, 9, struct.pack("<I", 1)).result == 454, "the other connection lives on")
        good.close()
        c.close()
    with_gateway(body)


def test_invalid_settings():
    for extra, line in (("ListenPort=70000", "GWCommDrvTCP: Invalid port configured: 70000"),
                        ("LocalAddress=abc", "GWCommDrvTCP: Invalid IP address configured: abc"),
                        ("PeerAddress=", "GWCommDrvTCP: Invalid peer IP address configured: ")):
        def body(g):
            g.wait_for(line, 5)
            time.sleep(0.3)
            check(g.count("Gateway reachable") == 0, "inactive after %s" % extra, g.lines())
            try:
                s = socket.create_connection(("127.0.0.1", 1217), timeout=1)
                s.close()
                check(False, "port open after %s" % extra)
            except OSError:
                pass
        with_gateway(body, "[CmpGwCommDrvTcp]\n" + extra + "\n", None)


def test_blocked_loopback_peer():
    def body(g):
        c = client()
        check(c.closed_by_peer(3.0), "blocked peer closed")
        g.wait_for("Blocked peer from 127.0.0.1 due setting 'PeerAddress'", 5)
        check(g.count("Allowed peer address: '203.0.113.9'. Other peers will be blocked.") == 1, "allowed line", g.lines())
    with_gateway(body, "[CmpGwCommDrvTcp]\nPeerAddress=203.0.113.9\n")


def test_peer_network():
    gw.enter_namespace("GW_TCP_TEST_NS")
    good, other = TAG + "a", TAG + "b"
    made = []
    try:
        for ns, dev, local, remote in ((good, "ga0", "198.51.100.1/24", "198.51.100.77/24"),
                                       (other, "gb0", "203.0.113.1/24", "203.0.113.5/24")):
            gw.ip("netns", "add", ns)
            made.append(ns)
            gw.ip("-n", ns, "link", "set", "lo", "up")
            gw.ip("link", "add", dev, "type", "veth", "peer", "name", dev + "p", "netns", ns)
            gw.ip("addr", "add", local, "dev", dev)
            gw.ip("link", "set", dev, "up")
            gw.ip("-n", ns, "addr", "add", remote, "dev", dev + "p")
            gw.ip("-n", ns, "link", "set", dev + "p", "up")

        def body(g):
            a = gw.in_ns(good, lambda: gp.Client("198.51.100.1", 1217))
            check(a.handshake() == (2, 0), "198.51.100.77 admitted")
            b = gw.in_ns(other, lambda: gp.Client("203.0.113.1", 1217))
            check(b.closed_by_peer(3.0), "203.0.113.5 blocked")
            g.wait_for("Blocked peer from 203.0.113.5 due setting 'PeerAddress'", 5)
            check(g.count("Blocked peer") == 1, "one blocked line", g.lines())
            check(a.call(1, 5, 9, struct.pack("<I", 1)).result == 454, "admitted peer served")
            a.close()
            b.close()
        g = gw.Gateway(BINARY, BASE + "[CmpGwCommDrvTcp]\nPeerAddress=198.51.100.0\n", prefix="gateway-gwtcp-")
        gw.run_with(g, lambda g: (g.wait_for("Gateway reachable", 10), body(g)))
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def test_port_held_at_start():
    gw.enter_namespace("GW_TCP_TEST_NS")
    holder = socket.socket()
    holder.bind(("0.0.0.0", 1217))
    holder.listen(1)
    failed = "GWCommDrvTCP: Failed to create a listening socket on <address>0.0.0.0:1217</address>"

    def body(g):
        g.wait_for(failed, 10)
        holder.close()
        g.wait_for(REACHABLE % ("0.0.0.0", 1217), 75)
        errors = [l for l in g.lines() if failed in l and "Class=4," in l]
        check(len(errors) == 1, "one error line for the held port", g.lines())
        c = client()
        check(c.handshake() == (2, 0), "served once free")
        c.close()
    try:
        with_gateway(body, "", None)
    finally:
        holder.close()


def test_own_node_resolve():
    def body(g):
        c = client()
        c.handshake()
        r = c.call(0x101, 5, 11, bytes.fromhex("00020000") + bytes(8) + struct.pack("<I", 0))
        check(r.result == 0 and not c.partials, "own node: %r" % r)
        nodes = gp.parse_resolve_reply(r.data, (2, 0))
        check(len(nodes) == 1 and len(r.data) == 4 + 123, "one 2.0 record of 123 bytes: %r" % nodes)
        n = nodes[0]
        check(n["blkdrv_type"] == 0 and n["reply_version"] == 0x0101 and len(n["address"]) >= 1, "record %r" % n)
        check((n["name"], n["device"], n["vendor"], n["serial"]) == ("", "", "", ""), "empty names %r" % n)
        c.close()
    with_gateway(body)


def test_name_service_bad_input():
    def body(g):
        c = client()
        c.handshake()
        name = "plc".encode("utf-16-le")
        cases = [(1, bytes(7), 288), (2, bytes(8) + name + b"\0\0\0", 288), (2, bytes(8) + name, 288),
                 (3, struct.pack("<I", 16) + bytes(36), 288), (5, bytes.fromhex("01000041") + bytes(12), 288),
                 (4, bytes(8), 452), (6, struct.pack("<II", 999, 100), 454)]
        for i, (sub, data, result) in enumerate(cases):
            r = c.call(0x101, sub, 20 + i, data)
            check(r.result == result and not c.partials, "0x101/%d %s: %r" % (sub, data.hex(), r))
        # a running resolve cannot be cancelled; it ends at its time-out with 0 and no data
        c.send(0x101, 1, 40, struct.pack("<II", 0, 1500))
        time.sleep(0.2)
        check(c.call(1, 5, 41, struct.pack("<I", 40)).result == 455, "cancel of a running resolve")
        r = c.reply_skipping_keepalives(5)
        check((r.request_id, r.kind, r.result, r.data) == (40, gp.FINAL, 0, b""), "resolve all ends: %r" % r)
        # nobody answers a resolve by address: the name service's time-out
        r = c.call(0x101, 3, 42, struct.pack("<I", 2) + struct.pack("<15H", 0x1234, 0x5678, *([0] * 13)) + struct.pack("<HI", 0, 500))
        check(r.result == 5 and r.data == b"", "resolve address without answer: %r" % r)
        c.close()
    with_gateway(body)


def own_address(c, rid=90):
    r = c.call(0x101, 5, rid, bytes.fromhex("00020000") + bytes(8) + struct.pack("<I", 0))
    return gp.parse_resolve_reply(r.data, (2, 0))[0]["address"]


IDENTIFY = bytes.fromhex("55CD1000 01000100") + bytes(12)


def open_own(c, rid, buffer_size=10000):
    r = c.call(3, 1, rid, gp.open_channel_data(own_address(c, rid + 1000), buffer_size))
    check(r.result == 0 and len(r.data) == 12, "open: %r" % r)
    handle, granted, big, zero1, zero2 = struct.unpack("<IIBBH", r.data)
    check(big == 0 and zero1 == 0 and zero2 == 0, "open reply %s" % r.data.hex())
    return handle, granted


def test_channel_to_own_node():
    def body(g):
        c = client()
        c.handshake()
        handle, granted = open_own(c, 10)
        check(0 < granted <= 10000, "granted %d" % granted)
        r = c.call(3, 3, 11, gp.send_data(handle, IDENTIFY))
        check(r.result == 0 and r.data[:8] == bytes.fromhex("55CD1000 81000100"), "identification: %r %s" % (r, r.data[:16].hex()))
        # two sends on one handle: the second final follows the first
        c.send(3, 3, 12, gp.send_data(handle, IDENTIFY))
        c.send(3, 3, 13, gp.send_data(handle, IDENTIFY))
        finals = []
        while len(finals) < 2:
            r = c.reply_skipping_keepalives()
            if r.kind == gp.FINAL:
                finals.append((r.request_id, r.result))
        check(finals == [(12, 0), (13, 0)], "two sends: %r" % finals)
        # a close during a send is answered after it; a send or a close in between gets 417
        c.send(3, 3, 14, gp.send_data(handle, IDENTIFY))
        c.send(3, 2, 15, struct.pack("<I", handle))
        c.send(3, 3, 16, gp.send_data(handle, IDENTIFY))
        c.send(3, 2, 17, struct.pack("<I", handle))
        got = []
        while len(got) < 4:
            r = c.reply_skipping_keepalives()
            if r.kind == gp.FINAL:
                got.append((r.request_id, r.result))
        check(sorted(got) == [(14, 0), (15, 0), (16, 417), (17, 417)] and got.index((14, 0)) < got.index((15, 0)),
              "close during a send: %r" % got)
        check(c.call(3, 3, 18, gp.send_data(handle, IDENTIFY)).result == 417, "send after close")
        c.close()
    with_gateway(body)


def test_channel_bad_input():
    def body(g):
        c = client()
        c.handshake()
        handle, granted = open_own(c, 10, 2000)
        cases = [((1, gp.open_channel_data(word_count=15)), 448), ((1, gp.open_channel_data()[:81]), 448),
                 ((1, gp.open_channel_data(name="x" * 21)), 448), ((2, b"\0\0\0"), 448),
                 ((3, struct.pack("<II", handle, 5) + b"1234"), 448),
                 ((3, gp.send_data(handle, bytes(granted + 1))), 425), ((3, gp.send_data(handle ^ 1, IDENTIFY)), 417),
                 ((2, struct.pack("<I", handle ^ 1)), 417)]
        for i, ((sub, data), result) in enumerate(cases):
            r = c.call(3, sub, 30 + i, data)
            check(r.result == result, "3/%d %s: %r" % (sub, data[:16].hex(), r))
        # one error line per peer address per 10 s: this address's first malformed request
        g.wait_for("Gateway/channel manager: Received invalid open channel package", 5)
        check(g.count("Gateway/channel manager: Received invalid open channel package") == 1, "open line", g.lines())
        check(g.count("Gateway/channel manager: Received invalid close channel package") == 0, "close line left out", g.lines())
        same = client()
        same.handshake()
        check(same.call(3, 2, 2, b"\0\0\0").result == 448, "a bad close of another connection of the address")
        same.close()
        other = gp.Client("127.0.0.1", 1217, source=("127.0.0.2", 0))
        other.handshake()
        check(other.call(3, 2, 2, b"\0\0\0").result == 448, "another address's bad close")
        g.wait_for("Gateway/channel manager: Received invalid close channel package", 5)
        check(g.count("Gateway/channel manager: Received invalid close channel package") == 1, "its own line", g.lines())
        check(other.call(3, 3, 1, gp.send_data(handle, IDENTIFY)).result == 417, "another client's handle")
        r = c.call(3, 3, 50, gp.send_data(handle, bytes.fromhex("55CD1000 01000100") + bytes(granted - 8)))
        check(r.result == 0, "send of exactly the buffer size: %r" % r)
        other.close()
        c.close()
    with_gateway(body)


def linked_namespace(ns, made, addresses):
    """Makes the named namespace ns (appended to made) behind a veth link: 192.0.2.1/24 on this
    side, the given addresses of 192.0.2.0/24 on the other."""
    gw.ip("netns", "add", ns)
    made.append(ns)
    gw.ip("-n", ns, "link", "set", "lo", "up")
    gw.ip("link", "add", "gl0", "type", "veth", "peer", "name", "gl1", "netns", ns)
    gw.ip("addr", "add", "192.0.2.1/24", "dev", "gl0")
    gw.ip("link", "set", "gl0", "up")
    for a in addresses:
        gw.ip("-n", ns, "addr", "add", a + "/24", "dev", "gl1")
    gw.ip("-n", ns, "link", "set", "gl1", "up")


def with_controllers(controllers, fn):
    """The gateway with a veth link (192.0.2.1/24) to a namespace where tests/peers/ns_controller.py
    answers as the given controllers, each on its own address of 192.0.2.0/24 (the name service's
    default time-out is 2 s)."""
    gw.enter_namespace("GW_TCP_TEST_NS")
    sys.path.insert(0, os.path.join(HERE, "..", "peers"))
    import ns_controller as nsc
    peers_ns = TAG + "c"
    made, peers = [], None
    try:
        made_controllers = [c(nsc) for c in controllers]
        linked_namespace(peers_ns, made, [c.ip for c in made_controllers])
        peers = gw.in_ns(peers_ns, lambda: nsc.Controllers(made_controllers, nsc.udp_socket))
        peers.start()
        g = gw.Gateway(BINARY, BASE + "[CmpNameServiceClient]\nScanTimeSeconds=2\n", prefix="gateway-gwtcp-")
        gw.run_with(g, lambda g: (g.wait_for("Gateway reachable", 10), fn(g)), settle=1.0)
    finally:
        if peers is not None:
            peers.stop()
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def test_resolve_layouts():
    controllers = [lambda nsc: nsc.Controller("192.0.2.2", 0x0400, name="plc1"),
                   lambda nsc: nsc.Controller("192.0.2.3", 0x0101, name="plc3", device="unit")]

    def body(g):
        v2 = client()
        v2.handshake(2, 0)
        r = v2.call(0x101, 1, 5, struct.pack("<II", 0, 1500))
        check(r.result == 0 and r.data == b"", "resolve all ends with 0 and no data: %r" % r)
        check(len(v2.partials) == 2 and all(p.kind == gp.PARTIAL for p in v2.partials), "partials %r" % v2.partials)
        nodes = sorted((gp.parse_resolve_reply(p.data, (2, 0))[0] for p in v2.partials), key=lambda n: n["name"])
        check([n["name"] for n in nodes] == ["plc1", "plc3"], "names %r" % nodes)
        check(nodes[0]["reply_version"] == 0x0400 and nodes[0]["serial"] == "SN-0042" and nodes[0]["additional"] == b"\x10\x20\x30",
              "2.0 record of a 0x0400 answer %r" % nodes[0])
        check(nodes[1]["reply_version"] == 0x0101 and nodes[1]["device"] == "unit" and nodes[1]["serial"] == "", "0x0101 answer %r" % nodes[1])
        address = nodes[0]["address"]

        v1 = client()
        v1.handshake(1, 0)
        r = v1.call(0x101, 2, 6, b"\0\0" + "plc3".encode("utf-16-le") + b"\0\0")
        check(r.result == 0 and len(v1.partials) == 1, "1.0 resolve name: %r %r" % (r, v1.partials))
        n = gp.parse_resolve_reply(v1.partials[0].data, (0, 5))[0]
        check(n["name"] == "plc3" and n["device"] == "unit", "0.5 layout for a 1.0 resolve name %r" % n)
        words = list(address) + [0] * (15 - len(address))
        r = v1.call(0x101, 3, 7, struct.pack("<I", len(address)) + struct.pack("<15H", *words))
        check(r.result == 0 and not v1.partials, "1.0 resolve address: %r" % r)
        n = gp.parse_resolve_reply(r.data, (1, 0))[0]
        check(n["name"] == "plc1" and n["vendor"] == "maker", "1.0 layout for a 1.0 resolve address %r" % n)

        v05 = client()
        v05.handshake(0, 5)
        r = v05.call(0x101, 1, 8, b"\0", timeout=15)
        check(r.result == 0 and len(v05.partials) == 2, "0.5 resolve all: %r %r" % (r, v05.partials))
        names = sorted(gp.parse_resolve_reply(p.data, (0, 5))[0]["name"] for p in v05.partials)
        check(names == ["plc1", "plc3"], "0.5 layout names %r" % names)
        for c in (v2, v1, v05):
            c.close()
    with_controllers(controllers, body)


RESOLVE_SIZE_VERSIONS = (0x0101, 0x0102, 0x0103, 0x0201, 0x0301, 0x0400)
READ_AS = {0x0201: 0x0102, 0x0301: 0x0103}  # the name service reads these versions as the older ones


def test_resolve_sizes():
    """Every reply version of a controller gives the record sizes of the three layouts: the node,
    device and vendor names (0x0101 has no vendor), serial number and additional data (0x0400 only)."""
    def make(i, version):
        return lambda nsc: nsc.Controller("192.0.2.%d" % (10 + i), version, name="n" * (i + 1), device="d" * (2 * i + 1),
                                          vendor="v" * (3 - i % 3), serial=b"S" * (i + 2), extra=bytes(range(i + 1)))
    controllers = [make(i, v) for i, v in enumerate(RESOLVE_SIZE_VERSIONS)]

    def body(g):
        def lengths(i, version):
            n, d, v = i + 1, 2 * i + 1, (3 - i % 3) if version != 0x0101 else 0
            s, a = (i + 2, i + 1) if version == 0x0400 else (0, 0)
            return n, d, v, s, a

        v2 = client()
        v2.handshake(2, 0)
        r = v2.call(0x101, 1, 5, struct.pack("<II", 0, 1500))
        check(r.result == 0 and len(v2.partials) == len(RESOLVE_SIZE_VERSIONS), "2.0 resolve all: %r %r" % (r, v2.partials))
        nodes = sorted((gp.parse_resolve_reply(p.data, (2, 0))[0] for p in v2.partials), key=lambda n: len(n["name"]))
        addresses = []
        for i, (version, node) in enumerate(zip(RESOLVE_SIZE_VERSIONS, nodes)):
            n, d, v, s, a = lengths(i, version)
            check(node["reply_version"] == READ_AS.get(version, version) and node["size"] == 116 + 2 * (n + d + v + 3) + s + 1 + a,
                  "2.0 record of a 0x%04x answer: %r" % (version, node))
            check((node["serial"], node["additional"]) == (("S" * s), bytes(range(a))), "serial and additional data %r" % node)
            addresses.append(node["address"])

        v1 = client()
        v1.handshake(1, 0)
        for i, (version, address) in enumerate(zip(RESOLVE_SIZE_VERSIONS, addresses)):
            words = list(address) + [0] * (15 - len(address))
            r = v1.call(0x101, 3, 10 + i, struct.pack("<I", len(address)) + struct.pack("<15H", *words))
            check(r.result == 0, "1.0 resolve address of the 0x%04x controller: %r" % (version, r))
            n, d, v, _, _ = lengths(i, version)
            node = gp.parse_resolve_reply(r.data, (1, 0))[0]
            check(node["size"] == 102 + 2 * (n + d + v), "1.0 record of a 0x%04x answer: %r" % (version, node))

        v05 = client()
        v05.handshake(0, 5)
        r = v05.call(0x101, 1, 8, b"\0", timeout=15)
        check(r.result == 0 and len(v05.partials) == len(RESOLVE_SIZE_VERSIONS), "0.5 resolve all: %r" % r)
        nodes = sorted((gp.parse_resolve_reply(p.data, (0, 5))[0] for p in v05.partials), key=lambda n: len(n["name"]))
        for i, (version, node) in enumerate(zip(RESOLVE_SIZE_VERSIONS, nodes)):
            n, d, _, _, _ = lengths(i, version)
            check(node["size"] == 88 + 2 * (n + d), "0.5 record of a 0x%04x answer: %r" % (version, node))
        for c in (v2, v1, v05):
            c.close()
    with_controllers(controllers, body)


def with_second_gateway(fn, extra_b=""):
    """Gateway A (this namespace, 192.0.2.1/24) and gateway B in a named namespace behind a veth link
    (192.0.2.2/24), both over their UDP block drivers; fn(a, b) gets both, with b.tool() a client of
    B's own gateway server and b.address its node address."""
    gw.enter_namespace("GW_TCP_TEST_NS")
    ns = TAG + "b"
    made = []
    b = None
    try:
        linked_namespace(ns, made, ["192.0.2.2"])
        b = gw.Gateway(BINARY, BASE + extra_b, prefix="gateway-gwb-", netns=ns)
        b.wait_for("Gateway reachable", 10)
        b.tool = lambda: gw.in_ns(ns, client)
        t = b.tool()
        t.handshake()
        b.address = own_address(t)
        t.close()
        # A's channel layer gives up on a silent peer after 5 s
        a = gw.Gateway(BINARY, BASE + "[CmpChannelMgr]\nChannelTimeoutMs=5000\n", prefix="gateway-gwtcp-")
        gw.run_with(a, lambda a: (a.wait_for("Gateway reachable", 10), fn(a, b)), settle=1.0)
    finally:
        if b is not None:
            b.close()
        for n in made:
            subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)


CHANNEL_LOST = (387, 418, 772)
OPEN_REFUSED = 391


def open_to(c, rid, address, buffer_size=10000):
    r = c.call(3, 1, rid, gp.open_channel_data(address, buffer_size), timeout=15)
    return r.result, (struct.unpack("<I", r.data[:4])[0] if r.result == 0 and len(r.data) == 12 else None)


def test_second_gateway():
    def body(a, b):
        # B's identification as B's own gateway gives it
        t = b.tool()
        t.handshake()
        handle, _ = open_own(t, 10)
        r = t.call(3, 3, 11, gp.send_data(handle, IDENTIFY))
        check(r.result == 0, "B's own identification: %r" % r)
        b_ident = r.data
        check(t.call(3, 2, 12, struct.pack("<I", handle)).result == 0, "close on B")
        t.close()

        c = client()
        c.handshake()
        check(b.address != own_address(c), "B has an address of its own: %r" % b.address)
        result, handle = open_to(c, 20, b.address)
        check(result == 0, "open to B: %d" % result, a.lines())
        r = c.call(3, 3, 21, gp.send_data(handle, IDENTIFY))
        check(r.result == 0 and r.data == b_ident, "B's identification through A: %r %s" % (r, r.data[:16].hex()))
        # B serves one channel: a second tool is refused until the first one disconnects
        other = client()
        other.handshake()
        result, _ = open_to(other, 30, b.address)
        check(result == OPEN_REFUSED, "second channel to B while the first is held: %d" % result)
        # A closes the channel once it notices the disconnect; until then B still refuses
        c.close()
        deadline = time.monotonic() + 10
        rid = 31
        while True:
            result, handle = open_to(other, rid, b.address)
            if result != OPEN_REFUSED or time.monotonic() > deadline:
                break
            rid += 1
            time.sleep(0.1)
        check(result == 0, "open after the first tool's disconnect: %d" % result, a.lines())
        # B ends without closing its channels: the send under way gets the channel layer's error
        b.kill()
        r = other.call(3, 3, 200, gp.send_data(handle, IDENTIFY), timeout=30)
        check(r.result in CHANNEL_LOST and r.data == b"", "send to the stopped B: %r" % r, a.lines())
        r = other.call(3, 3, 201, gp.send_data(handle, IDENTIFY))
        check(r.result == 417, "later send: %r" % r)
        other.close()
    with_second_gateway(body, "[CmpChannelServer]\nMaxChannels=1\n")


def l7_call(c, handle, rid, group, service, payload=b"", session=0):
    """One layer-7 request to the own node over an open channel; its decoded reply."""
    r = c.call(3, 3, rid, gp.send_data(handle, l7.header(group, service, session, len(payload)) + payload))
    check(r.result == 0, "channel send %d/%d: %r" % (group, service, r))
    return l7.parse_reply(r.data)


def settings_write(c, rid, value):
    """Logs in on the own node and writes [Probe] Count; the result of the write."""
    handle, _ = open_own(c, rid)
    sid = l7.u32_of(l7.tags_of(l7_call(c, handle, rid + 1, 1, 10, l7.create_session_body()))[0x21])
    check(l7.login_session(l7_call(c, handle, rid + 2, 1, 2, session=sid)) == sid, "login")
    write = l7.body(l7.complex_tag(0x81, [l7.string(0x10, "Probe"), l7.string(0x11, "Count"),
                                          l7.data(0x12, struct.pack("<i", value))]))
    tags = l7.decode(l7_call(c, handle, rid + 3, 6, 2, write, sid)["body"])
    check(len(tags) >= 1 and int(tags[0][0], 16) == 1, "write reply %r" % tags)
    return struct.unpack_from("<H", bytes.fromhex(tags[0][1]))[0]


def test_slow_connections_at_256_descriptors():
    def body(g):
        resource.prlimit(g.proc.pid, resource.RLIMIT_NOFILE, (256, 256))
        # 400 connections from one host, each sending one header byte and then nothing.
        slow = []
        for _ in range(400):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.bind(("127.0.0.2", 0))
            s.connect_ex(("127.0.0.1", 1217))
            slow.append(s)
        time.sleep(0.5)
        for s in slow:
            try:
                s.send(b"\x6B")
            except OSError:
                pass
        time.sleep(1.0)
        start = time.monotonic()
        c = client()
        check(c.handshake(2, 0) == (2, 0), "fresh tool served")
        check(time.monotonic() - start < 3.0, "served within 3 s: %.1f s" % (time.monotonic() - start))
        check(settings_write(c, 20, 42) == 0, "settings write answers 0", g.lines())
        check("Count=42" in g.config(), "the file holds the value", g.config().splitlines())
        c.close()
        refusals = g.count("Connection closed: MaxConnectionsPerPeer reached (from 127.0.0.2)")
        check(refusals == 1, "one refusal line in 10 s, not %d" % refusals, g.lines())
        for s in slow:
            s.close()
    with_gateway(body, "[Probe]\nCount=5\n")


def test_quick_reconnects_disturb_no_other_connection():
    def body(g):
        stays = client()
        check(stays.handshake(2, 0) == (2, 0), "the tool that stays")
        failures = []
        quick = []
        for i in range(2000):
            # Half of them just connect and close; the others are served a version request first.
            try:
                c = client()
                if i % 2:
                    r = c.call(1, 1, 7, gp.version_data(2, 0), timeout=5.0)
                    if r.result != 0:
                        failures.append((i, r.result))
                c.close()
            except (OSError, EOFError) as e:
                failures.append((i, repr(e)))
            if i % 400 == 0:
                quick.append(stays.call(0x101, 5, 100 + i, bytes.fromhex("00020000") + bytes(8) + struct.pack("<I", 0)).result)
        check(failures == [], "%d of 2000 refused or reset: %r" % (len(failures), failures[:5]), g.lines())
        check(quick == [0] * 5, "the tool that stays: %r" % quick)
        check(g.count("turned away") == 0, "nothing turned away", g.lines())
        stays.close()
    with_gateway(body)


def test_connection_limits():
    def body(g):
        def tool(source):
            c = gp.Client("127.0.0.1", 1217, source=(source, 0))
            c.send(1, 1, 7, gp.version_data(2, 0))
            return c

        def served(c):
            try:
                return c.reply().result == 0
            except (OSError, EOFError):
                return False
        a = [tool("127.0.0.2") for _ in range(3)]
        check([served(c) for c in a] == [True, True, False], "two per peer")
        b = [tool("127.0.0.3") for _ in range(2)]
        check([served(c) for c in b] == [True, True], "another peer")
        def authenticated(c):
            try:
                return c.call(1, 2, 8).result == 0
            except (OSError, EOFError):
                return False
        # All four places are taken, two each: a newcomer from a third address waits without a place
        # (and is served its handshake); once it has authenticated it waits in line, and once the
        # places are past their tenure (1 s here) it takes the one held longest of an address holding
        # the most.
        late = tool("127.0.0.4")
        check(served(late), "a newcomer from an address holding fewer is served")
        check(not a[0].closed_by_peer(0.5), "no place given before the newcomer authenticated")
        check(authenticated(late), "the newcomer authenticates")
        check(a[0].closed_by_peer(3.0), "the place held longest gave way")
        check(not a[1].closed_by_peer(0.2) and not b[0].closed_by_peer(0.2), "the others stay")
        # 127.0.0.3 now holds the most (2): its place held longest gives way next.
        second = tool("127.0.0.4")
        check(served(second) and authenticated(second), "a second newcomer")
        check(b[0].closed_by_peer(3.0), "the place held longest of 127.0.0.3 gave way")
        # 127.0.0.4 holds the most now: one more of it is refused, by its own per-peer limit.
        third = tool("127.0.0.4")
        check(not served(third), "an address at its limit is refused")
        g.wait_for("gave up a connection", 5)
        check(g.count("GWCommDrvTCP: MaxConnections reached: 127.0.0.2 gave up a connection to 127.0.0.4 (1)") == 1,
              "one eviction line in 10 s, naming the address", g.lines())
        check(g.count("gave up a connection") == 1, "one eviction line in 10 s", g.lines())
        check(g.count("Connection closed: MaxConnectionsPerPeer reached (from 127.0.0.2)") == 1, "per-peer line", g.lines())
        for c in a + b + [late, second, third]:
            c.close()
    with_gateway(body, "[CmpGwCommDrvTcp]\nMaxConnections=4\nMaxConnectionsPerPeer=2\nTenureMs=1000\n")


def test_full_table_gives_way_to_a_fifth_address():
    """4 addresses x 16 authenticated connections sending keep-alives take all 64 places; a tool from a
    fifth address waits its turn and, with places kept 1 s, is served within 5 s: version, channel to
    the own node and identification."""
    def body(g):
        hoard = []
        for i in range(64):
            c = gp.Client("127.0.0.1", 1217, source=("127.0.0.%d" % (11 + i // 16), 0))
            c.handshake()
            hoard.append(c)
        for i, c in enumerate(hoard):
            c.send(1, 16, 500 + i)
        start = time.monotonic()
        fresh = gp.Client("127.0.0.1", 1217, source=("127.0.0.15", 0))
        check(fresh.handshake() == (2, 0), "version and authentication", g.lines())
        handle, _ = open_own(fresh, 10)
        r = fresh.call(3, 3, 11, gp.send_data(handle, IDENTIFY))
        check(r.result == 0 and r.data[:8] == bytes.fromhex("55CD1000 81000100"), "identification: %r" % r)
        check(time.monotonic() - start < 5.0, "served within 5 s: %.1f s" % (time.monotonic() - start))
        g.wait_for("gave up a connection to 127.0.0.15", 5)
        gone = [c for c in hoard if c.closed_by_peer(0.05)]
        check(len(gone) == 1, "one hoarding connection gave way, not %d" % len(gone))
        fresh.close()
        for c in hoard:
            c.close()
    with_gateway(body, "[CmpGwCommDrvTcp]\nTenureMs=1000\n")


def test_a_tool_waiting_for_its_reply_keeps_its_connection():
    """64 addresses keep every place busy with a version request each 50 ms while a fresh address
    connects and authenticates every 50 ms for 30 s: a tool, once its turn has come to be accepted,
    keeps its connection while its resolve-all of 3 s runs, so it gets its final reply at least 9
    times in 10."""
    import threading
    stop = threading.Event()
    counts = {"active_lost": 0, "newcomers": 0, "newcomers_served": 0}
    lock = threading.Lock()

    def active(n):
        c, rid = None, 1000
        while not stop.is_set():
            try:
                if c is None:
                    c = gp.Client("127.0.0.1", 1217, source=("127.0.1.%d" % n, 0))
                    c.handshake()
                rid += 1
                c.call(1, 1, rid, gp.version_data(2, 0), timeout=5.0)
                time.sleep(0.05)
            except (OSError, EOFError, ValueError):
                with lock:
                    counts["active_lost"] += 1
                if c is not None:
                    c.close()
                c = None
                stop.wait(0.05)
        if c is not None:
            c.close()

    def newcomers():
        held = []
        i = 0
        while not stop.is_set():
            started = time.monotonic()
            address = "127.0.%d.%d" % (2 + i // 250, 1 + i % 250)
            i += 1
            try:
                c = gp.Client("127.0.0.1", 1217, source=(address, 0))
                held.append((started, c))
                c.handshake()
                with lock:
                    counts["newcomers_served"] += 1
            except (OSError, EOFError, ValueError):
                pass
            with lock:
                counts["newcomers"] += 1
            # the newcomers hold their connections a while, as a hostile host would
            while held and started - held[0][0] > 5.0:
                held.pop(0)[1].close()
            stop.wait(max(0.0, 0.05 - (time.monotonic() - started)))
        for _, c in held:
            c.close()

    def body(g):
        workers = [threading.Thread(target=active, args=(n,)) for n in range(1, 65)]
        for t in workers:
            t.start()
        time.sleep(2.0)
        flood = threading.Thread(target=newcomers)
        flood.start()
        tries = []
        try:
            end = time.monotonic() + 30.0
            while time.monotonic() < end:
                try:
                    tool = gp.Client("127.0.0.1", 1217, source=("127.0.0.200", 0), timeout=30.0)
                except OSError as e:
                    tries.append("connect: %r" % e)
                    continue
                try:
                    # the newcomers take turns: this tool may wait for its own to be accepted
                    tool.call(1, 1, 1, gp.version_data(2, 0), timeout=30.0)
                    tool.call(1, 2, 2, timeout=30.0)
                    tool.send(0x101, 1, 77, struct.pack("<II", 0, 3000))
                    while True:
                        r = tool.reply_skipping_keepalives(10.0)
                        if r.request_id == 77 and r.kind == gp.FINAL:
                            break
                    tries.append("ok" if r.result == 0 else "result %d" % r.result)
                except (OSError, EOFError, ValueError) as e:
                    tries.append(repr(e))
                tool.close()
        finally:
            stop.set()
            flood.join()
            for t in workers:
                t.join()
        served = tries.count("ok")
        print("replies %d of %d; %r" % (served, len(tries), counts))
        check(len(tries) >= 3, "tries: %r" % tries)
        check(served * 10 >= 9 * len(tries), "replies %d of %d: %r (%r)" % (served, len(tries), tries, counts), g.lines())
        # the table was full and gave way all the while
        check(counts["newcomers_served"] >= 100, "newcomers served: %r" % counts, g.lines())
        check(g.count("gave up a connection") >= 2, "eviction lines", g.lines())
    with_gateway(body)


def test_connections_that_only_open_take_no_place():
    """All 64 places are held by idle authenticated connections of 4 addresses, past their tenure (1 s
    here); for 10 s fresh addresses open connections every 2 ms and send nothing. None takes the place
    of a held connection, and a tool from another address opening every 0.5 s is served at least 9
    times in 10."""
    import threading
    stop = threading.Event()
    opened = [0]

    def body(g):
        hoard = []
        for i in range(64):
            c = gp.Client("127.0.0.1", 1217, source=("127.0.0.%d" % (11 + i // 16), 0))
            c.handshake()
            hoard.append(c)
        time.sleep(1.0)
        t = threading.Thread(target=gw.silent_connections, args=(stop, opened, 0.002))
        t.start()
        served = []
        try:
            end = time.monotonic() + 10.0
            while time.monotonic() < end:
                try:
                    tool = gp.Client("127.0.0.1", 1217, source=("127.0.0.30", 0))
                    served.append(tool.handshake() == (2, 0) and
                                  tool.call(0x101, 5, 9, bytes.fromhex("00020000") + bytes(8) + struct.pack("<I", 0)).result == 0)
                    tool.close()
                except (OSError, EOFError, ValueError) as e:
                    served.append(repr(e))
                time.sleep(0.5)
        finally:
            stop.set()
            t.join()
        check(opened[0] >= 1000, "connections opened: %d" % opened[0])
        check(served.count(True) * 10 >= 9 * len(served), "tool served: %r" % served, g.lines())
        gone = [c for c in hoard if c.closed_by_peer(0.05)]
        # each tool takes a place that came free when the flood let go of one, or one of a held connection
        check(len(gone) <= served.count(True), "only tools were given places: %d of %d held connections gave way to %d tools"
              % (len(gone), len(hoard), served.count(True)), g.lines())
        for c in hoard:
            c.close()
    with_gateway(body, "[CmpGwCommDrvTcp]\nTenureMs=1000\n")


def test_count_settings_lines_and_chosen_port():
    """A count setting outside its range names the key, the value and the default taken; a reserve
    that leaves no descriptor to a connection says so at start; with ListenPort=0 the start line
    names the port the system chose, and tools reach it there."""
    def body(g):
        for line in ("GWCommDrvTCP: MaxConnections=abc is not in 1..2147483647: 64 taken",
                     "GWCommDrvTCP: MaxConnectionsPerPeer=99999999999 is not in 1..2147483647: 16 taken",
                     "GWCommDrvTCP: DescriptorReserve=2147483647 leaves none of the"):
            check(g.count(line) == 1, "line: " + line, g.lines())
        reachable = [x for x in g.lines() if "Gateway reachable at" in x]
        check(len(reachable) == 1 and ":0</address>" not in reachable[0], "reachable line %r" % reachable)
        port = int(reachable[0].split("</address>")[0].rsplit(":", 1)[1])
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        s.close()
    with_gateway(body, "[CmpGwCommDrvTcp]\nListenPort=0\nMaxConnections=abc\nMaxConnectionsPerPeer=99999999999\n"
                 "DescriptorReserve=2147483647\n", "Gateway reachable at")


if __name__ == "__main__":
    gw.main(globals(), None if LISTING else TEST)
