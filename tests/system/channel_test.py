#!/usr/bin/python3
"""Drives the real gateway's channel layer from tests/peers/l4_peer.py. The test runs in a network
namespace of its own (loopback only): the gateway with the channel test module (echo handler or
channel-client driver), the UDP block driver on 127.0.0.1 and the TCP block driver's server. Tests
that need a block driver skip (exit 77) when the source tree has no such driver.

Usage: channel_test.py <binary> <module dir> <l4_peer.py> <test name>
"""
import importlib.util
import os
import signal
import struct
import sys
import time

LISTING = sys.argv[1:] == ["--list"]
BINARY, MODULE_DIR, PEER, TEST = (None, None, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "l4_peer.py"), None) if LISTING else (
    os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), sys.argv[4])
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(PEER)))
SKIP = 77

import namespace_gateway as gw  # noqa: E402
check = gw.check
spec = importlib.util.spec_from_file_location("l4_peer", PEER)
l4 = importlib.util.module_from_spec(spec)
spec.loader.exec_module(l4)
spec = importlib.util.spec_from_file_location("l7_peer", os.path.join(os.path.dirname(PEER), "l7_peer.py"))
l7 = importlib.util.module_from_spec(spec)
spec.loader.exec_module(l7)


def have_driver(name):
    return os.path.isdir(os.path.join(SOURCE, "Components", name))


def enter_namespace():
    """Re-runs this script in a new network namespace with the loopback link up."""
    gw.enter_namespace("CHANNEL_TEST_NS")


def Gateway(extra="", role="echo", module_keys=""):
    g = gw.Gateway(BINARY, ";linux\n[ComponentManager]\nComponent.1=ChannelTestModule\n[ChannelTestModule]\nRole=%s\n%s"
                           "[CmpBlkDrvTcp]\nEnableServer=1\nLocalAccessOnly=1\n[SysMem]\nLinux.Memlock=0\n%s\n"
                           % (role, module_keys, extra),
                   prefix="gateway-channel-", env=dict(os.environ, LD_LIBRARY_PATH=MODULE_DIR))
    time.sleep(0.3)  # the drivers bind their sockets in the first cycles
    return g


def with_gateway(fn, extra="", role="echo", drivers=()):
    for d in drivers:
        if not have_driver(d):
            print("skipped: the gateway has no %s" % d)
            sys.exit(SKIP)
    enter_namespace()
    g = Gateway(extra, role)
    try:
        fn(g)
    finally:
        g.close()


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


ECHO_GROUP = 0x7E22


def login(c, timeout=60.0):
    """Creates and logs in a device session on the channel (every group but the device service's
    session services needs one); its id is kept on the channel client."""
    create = l7.create_session_body()
    r = l7.parse_reply(c.request(l7.header(1, 10, 0, len(create)) + create, timeout=timeout))
    check(r is not None and 0x21 in l7.tags_of(r), "session created: %r" % (r,))
    sid = l7.u32_of(l7.tags_of(r)[0x21])
    r = l7.parse_reply(c.request(l7.header(1, 2, sid, 0), timeout=timeout))
    check(l7.login_session(r) == sid, "logged in: %r" % (r,))
    c.l7_session = sid
    return sid


def echo_message(total, session=0):
    """A layer-7 request of the module's echo group whose whole message is `total` bytes (at least
    the header and one byte of body), and its body."""
    body = pattern(max(total - 20, 1))
    return struct.pack("<HHHHIIHH", 0xCD55, 16, ECHO_GROUP, 1, session, len(body), 0, 0) + body, body


def echo(c, total, timeout=60.0):
    """Sends an echo request of `total` bytes and tells whether the reply carries the same body."""
    if getattr(c, "l7_session", None) is None:
        login(c, timeout)
    msg, body = echo_message(total, c.l7_session)
    reply = c.request(msg, timeout=timeout)
    return reply is not None and len(reply) == len(msg) and reply[20:] == body and \
        struct.unpack_from("<H", reply, 4)[0] == (ECHO_GROUP | 0x80)


def link(kind):
    return l4.Link(kind) if kind == "udp" else l4.Link("tcp")


# ---- tests ------------------------------------------------------------------------------------

def test_startup():
    def body(g):
        check(any("<NumOfChannels>4</NumOfChannels> channels available, each of the size "
                  "<BufferSize>100000</BufferSize> Bytes" in l for l in g.lines()), "no start-up line", g.lines())
    with_gateway(body)


def test_bad_timeout():
    def body(g):
        check(any("Invalid configuration of channel timeout. Using default of <timeout>30000</timeout> ms" in l
                  for l in g.lines()), "no fallback line", g.lines())
    with_gateway(body, "[CmpChannelMgr]\nChannelTimeoutMs=4999\n")


def open_checks(g, kind, addr_len):
    lk = link(kind)
    c = l4.ChannelClient(lk)
    r = c.open(100000, request_id=0x100)
    check(r is not None, "no open reply", g.lines())
    check(r["size_on_wire"] == 28 and r["crc_ok"], "reply form %r" % r)
    check(r["result"] == 0 and r["granted"] == 95752 and r["flags"] == 0 and r["session"] != 0, "reply %r" % r)
    check(r["addr_len"] == addr_len, "address length %r" % r)
    check(r["channel"] % 4 == 0, "first channel in slot 0: %r" % r)
    again = l4.ChannelClient(lk).open(100000, request_id=0x100)
    check(again["channel"] == r["channel"] and again["session"] == r["session"], "repeated open %r" % again)
    for rid in (0x101, 0x102, 0x103):
        check(l4.ChannelClient(lk).open(100000, request_id=rid)["result"] == 0, "open %x" % rid)
    fifth = l4.ChannelClient(lk).open(100000, request_id=0x104)
    check(fifth["result"] == 1 and fifth["channel"] == 0xFFFF, "fifth open %r" % fifth)
    lk.close()


def test_udp_open():
    with_gateway(lambda g: open_checks(g, "udp", 4), drivers=("CmpBlkDrvUdp",))


def test_tcp_open():
    with_gateway(lambda g: open_checks(g, "tcp", 8), drivers=("CmpBlkDrvTcp",))


def echo_checks(g, kind, block):
    lk = link(kind)
    c = l4.ChannelClient(lk)
    check(c.open(100000)["result"] == 0, "open", g.lines())
    check(c.block == block, "block size %d" % c.block)
    for n in (1, 472, 473, 60000, 95752):
        check(echo(c, n), "echo of %d bytes" % n, g.lines())
    sizes = {len(p) for t, d, p in lk.log if d == "<" and p[0] == 1}
    check(max(sizes) == block, "largest block %r" % sorted(sizes)[-3:])
    c.close()
    lk.close()


def test_udp_echo():
    with_gateway(lambda g: echo_checks(g, "udp", 496), drivers=("CmpBlkDrvUdp",))


def test_tcp_echo():
    with_gateway(lambda g: echo_checks(g, "tcp", 488), drivers=("CmpBlkDrvTcp",))


def test_timing():
    def body(g):
        lk = l4.Link("udp")
        c = l4.ChannelClient(lk)
        check(c.open(100000)["result"] == 0, "open", g.lines())
        login(c)
        # Keep-alives about every second while idle.
        t0 = time.monotonic()
        while time.monotonic() - t0 < 3.6:
            lk.recv(0.1)
        kas = [t for t, d, p in lk.log if d == "<" and p[0] == 3 and t >= t0]
        check(3 <= len(kas) <= 4, "keep-alives %d" % len(kas))
        gaps = [b - a for a, b in zip(kas, kas[1:])]
        check(all(0.8 < x < 1.3 for x in gaps), "keep-alive gaps %r" % gaps)
        # The first block of a two-block message alone: acknowledged after about 200 ms.
        blocks = c.data_blocks(echo_message(600, c.l7_session)[0])
        c.next_nr += 2
        t1 = time.monotonic()
        c._send_block(*blocks[0])
        ack = None
        while ack is None and time.monotonic() - t1 < 2:
            p = lk.recv(0.05)
            if p is not None and p[0] == 2:
                ack = time.monotonic() - t1
        check(ack is not None and 0.15 < ack < 0.6, "delayed acknowledge after %r s" % ack)
        # The reply: 2 blocks outstanding at first (no acknowledges from us yet).
        c._send_block(*blocks[1])
        t2 = time.monotonic()
        first = []
        while time.monotonic() - t2 < 0.15:
            p = lk.recv(0.02)
            if p is not None and p[0] == 1:
                first.append(p)
        check(len(first) == 2, "blocks before any acknowledge: %d" % len(first))
        lk.close()
    with_gateway(body, drivers=("CmpBlkDrvUdp",))


def test_timeout_and_quarantine():
    def body(g):
        lk = l4.Link("udp")
        c = l4.ChannelClient(lk)
        check(c.open(100000)["result"] == 0, "open", g.lines())
        t0 = time.monotonic()
        close = None
        while close is None and time.monotonic() - t0 < 10:
            p = lk.recv(0.1)
            if p is not None and p[0] == 0x84:
                close = (time.monotonic() - t0, struct.unpack_from("<H", p, 10)[0])
        # ChannelTimeoutMs=5000 plus the check period; wide enough for a loaded machine, far from
        # both an early close and the 30-second default
        check(close is not None and close[1] == 386 and 3.5 < close[0] < 9.5, "time-out close %r" % (close,))
        again = l4.ChannelClient(lk).open(100000, request_id=0x999)
        check(again["result"] == 1, "reopen within 30 s: %r" % again)
        lk.close()
    with_gateway(body, "[CmpChannelMgr]\nChannelTimeoutMs=5000\n", drivers=("CmpBlkDrvUdp",))


def test_loss():
    def body(g):
        lk = l4.Link("udp")
        c = l4.ChannelClient(lk)
        check(c.open(100000)["result"] == 0, "open", g.lines())
        lk.drop_every = 20
        check(echo(c, 60000, timeout=120), "60000 bytes at 5% loss", g.lines())
        lk.drop_every, lk.swap_every, lk.dup_every = 0, 7, 9
        check(echo(c, 60000, timeout=120), "60000 bytes with swaps and duplicates", g.lines())
        lk.close()
    with_gateway(body, drivers=("CmpBlkDrvUdp",))


def test_sigterm():
    def body(g):
        lk = l4.Link("udp")
        a, b = l4.ChannelClient(lk), l4.ChannelClient(lk)
        check(a.open(100000, request_id=1)["result"] == 0 and b.open(100000, request_id=2)["result"] == 0, "opens")
        g.proc.send_signal(signal.SIGTERM)
        reasons = {}
        t0 = time.monotonic()
        while len(reasons) < 2 and time.monotonic() - t0 < 10:
            p = lk.recv(0.1)
            if p is not None and p[0] == 0x84:
                ch, reason = struct.unpack_from("<HH", p, 8)
                reasons[ch] = reason
        check(reasons == {a.channel: 395, b.channel: 395}, "close packets %r" % reasons)
        check(g.proc.wait(timeout=20) == 0, "exit status", g.lines())
        lk.close()
    with_gateway(body, drivers=("CmpBlkDrvUdp",))


def module_lines(g, prefix):
    return [l.split("ChannelTestModule: ", 1)[1] for l in g.lines() if "ChannelTestModule: " + prefix in l]


CLIENT_KEYS = "Peer=0101\nBufferSize=1000\n"


def test_client_side():
    for d in ("CmpBlkDrvUdp",):
        if not have_driver(d):
            print("skipped: the gateway has no %s" % d)
            sys.exit(SKIP)
    enter_namespace()
    # Unanswered: exactly three open requests, 3000 ms apart, then 418.
    lk = l4.Link("udp")
    g = Gateway(role="client", module_keys=CLIENT_KEYS)
    try:
        srv = l4.ChannelServer(lk)
        got = srv.serve(11)
        opens = [t for t, p in got if p[0] == 0xC3]
        check(len(opens) == 3, "open requests %d" % len(opens), g.lines())
        gaps = [b - a for a, b in zip(opens, opens[1:])]
        # The first request waits in the socket while the gateway starts, so only the second gap is exact.
        check(2.8 < gaps[1] < 3.4 and gaps[0] < 3.4, "repeat gaps %r" % gaps)
        g.wait_for("ChannelTestModule: opened 418", 5)
    finally:
        g.close()
    # One byte more than requested: 419 and a close with reason 1.
    g = Gateway(role="client", module_keys=CLIENT_KEYS)
    try:
        got = l4.ChannelServer(lk).serve(2, lambda req: l4.ChannelServer.reply(req, granted=1001))
        closes = [p for t, p in got if p[0] == 0xC4]
        check(len(closes) == 1 and struct.unpack_from("<HH", closes[0], 8) == (0x40, 1), "close %r" % closes)
        g.wait_for("ChannelTestModule: opened 419", 5)
    finally:
        g.close()
    # Granted as requested: sends above the size and while a reply is pending are refused; a close
    # from the server reaches the channel's error callback.
    g = Gateway(role="client", module_keys=CLIENT_KEYS)
    try:
        l4.ChannelServer(lk).serve(1, lambda req: l4.ChannelServer.reply(req))
        lines = g.wait_for("ChannelTestModule: busy", 5)
        check(module_lines(g, "opened") == ["opened 0 local 1 granted 1000"], "opened", lines)
        check(module_lines(g, "toobig") == ["toobig 425"], "too big", lines)
        check(module_lines(g, "send") == ["send 0"] and module_lines(g, "busy") == ["busy 421"], "busy", lines)
        lk.send(l4.meta(struct.pack("<BBHIHHI", 0x84, 0, 0x0102, 0, 0x40, 395, 0x5EED)))
        g.wait_for("ChannelTestModule: error 1 395", 5)
    finally:
        g.close()
        lk.close()


def test_bad_input():
    def body(g):
        lk = l4.Link("udp")
        req = struct.pack("<BBHIIIBBH", 0xC3, 0, 0x0102, 0, 7, 1000, 4, 0, 0)
        bad = bytearray(l4.meta(req))
        bad[19] ^= 1
        for p in (l4.meta(req)[:7], bytes(bad), l4.meta(req[:15])):
            lk.send(p)
        check(lk.recv(0.5) is None, "no answer to malformed or short open requests")
        v2 = l4.ChannelClient(lk).open(1000, version=0x0200)
        check(v2["result"] == 3, "version 0x0200: %r" % v2)
        c = l4.ChannelClient(lk)
        check(c.open(1000, request_id=8)["result"] == 0, "open")
        c.close(session=c.session ^ 1)
        check(echo(c, 30), "a close with a wrong session changed something", g.lines())
        lk.close()
    with_gateway(body, drivers=("CmpBlkDrvUdp",))


if __name__ == "__main__":
    gw.main(globals(), TEST)
