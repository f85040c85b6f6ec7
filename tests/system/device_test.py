#!/usr/bin/python3
"""The device service (group 1) of the real gateway over channels of tests/peers/l7_peer.py: identity,
sessions and login, the session check of other groups, time-outs, operating mode, node name and
echo. The test runs in a network namespace of its own with loopback and one veth pair (192.0.2.1/24
on the gateway's side), the UDP block driver on 127.0.0.1; tests skip (exit 77) without unshare or ip.

Usage: device_test.py <binary> <test name>
"""
import os
import re
import signal
import struct
import subprocess
import sys
import time

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])

import namespace_gateway as gw  # noqa: E402
check = gw.check
l7 = gw.peer("l7_peer")
l4 = l7.l4

BASE = (";linux\n[SysMem]\nLinux.Memlock=0\n[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\n"
        "[SysTarget]\nNodeName=devnode\n")


def enter_namespace():
    gw.enter_namespace("DEVICE_TEST_NS",
                       "ip link set lo up && (ip link add dv0 type veth peer name dv1 && ip addr add 192.0.2.1/24 dev dv0 "
                       "&& ip link set dv0 up && ip link set dv1 up || true)")


def Gateway(extra=""):
    return gw.Gateway(BINARY, BASE + "[SysFile]\nFilePath=$DIR$\n" + extra, prefix="gateway-dev-")


def with_gateway(fn, extra=""):
    enter_namespace()
    gw.run_with(Gateway(extra), fn)


def client(g, port_index=1):
    c = l7.Client(l4.Link("udp", port_index=port_index))
    check(c.opened["result"] == 0, "open", g.lines())
    return c


def result_of(reply):
    tags = l7.decode(reply["body"])
    return l7.u16_of([v for t, v in tags if int(t, 16) == 1][-1])


def write_setting(c, section, key, text):
    """Settings service 4: one string value."""
    raw = text.encode() + b"\0"
    raw += b"\0" * ((-len(raw)) % 4)
    req = l7.body(l7.complex_tag(0x81, [l7.string(0x10, section), l7.string(0x11, key), l7.data(0x13, raw)]))
    return result_of(c.call(6, 4, req))


def test_identification():
    def body(g):
        c = client(g)
        r = c.call(1, 1)
        check(r["group"] == 0x81, "reply %r" % r, g.lines())
        tags = l7.decode(r["body"])
        ids = [int(t, 16) for t, v in tags]
        check(ids[:8] == [5, 1, 6, 2, 3, 4, 7, 8] and ids[-1] == 10, "tags %r" % ids)
        t = dict((int(a, 16), bytes.fromhex(b)) for a, b in tags)
        check(l7.u16_of(t[5]) == 0, "tag 5 %r" % t[5])
        check(l7.u32_of(t[6]) == 0x0305151E, "runtime version")
        node = t[4]
        length = l7.u32_of(node)
        check(length == (len("devnode") + 1) * 2 and node[4:4 + length].decode("utf-16-le") == "devnode\0", "node %r" % node)
        check(l7.u32_of(t[7]) == 1, "communication flags %r" % t[7])
        count = l7.u16_of(t[10])
        entries = [t[10][2 + 8 * i:10 + 8 * i] for i in range(count)]
        check(all(e != bytes.fromhex("0100007f000000ff") for e in entries), "loopback listed %r" % entries)
        if b"dv0" in subprocess.run(["ip", "link"], capture_output=True).stdout:
            check(bytes.fromhex("010200c000ffffff") in entries, "adapter entry %r" % entries)
        _, type_, _, _ = struct.unpack("<HIII", b"\0\0" + t[1])
        r = c.call(1, 1, l7.body(l7.data(1, struct.pack("<III", type_ + 1, 0, 0))))
        t = dict((int(a, 16), v) for a, v in l7.decode(r["body"]))
        check(l7.u16_of(t[5]) == 32 and 4 in t, "type differs: %r" % t)
    with_gateway(body)


def test_sessions_and_login():
    def body(g):
        c = client(g)
        # group 6 without a session: 28, and the channel closes (no other session)
        r = c.call(6, 3, session=0)
        check(l7.error_of(r) == 28, "no session %r" % r, g.lines())
        check(c.call(1, 7, session=0, timeout=5) is None and c.closes() != [], "channel closed %r" % c.closes())
        c = client(g, 2)
        r = c.call(1, 10, l7.create_session_body(), session=0)
        t = l7.tags_of(r)
        sid = l7.u32_of(t[0x21])
        check(sid not in (0, 1, 17, 2069, 43981) and l7.u32_of(t[0x46]) == 0, "created %r" % t)
        r = c.call(1, 10, l7.create_session_body(), session=sid)
        check(l7.error_of(r) == 18, "again %r" % r)
        r = c.call(1, 2, session=sid)
        tags = l7.decode(r["body"])
        check(int(tags[0][0], 16) == 0xFF82, "login tag %r" % tags)
        inner = dict((int(a, 16), v) for a, v in tags[0][1])
        # feature bits: only the cloud link's (0x10, 0x20) exist in this process
        check(l7.u16_of(inner[0x20]) == 0 and (l7.u32_of(inner[0x24]) & ~0x30) == 0 and l7.u32_of(inner[0x21]) == sid,
              "login %r" % inner)
        # legacy login on a second channel
        d = client(g, 3)
        r = d.call(1, 2, session=0)
        tags = l7.decode(r["body"])
        check(int(tags[0][0], 16) == 0x82, "legacy login %r" % tags)
        lid = l7.login_session(r)
        check(l7.login_session(d.call(1, 2, session=lid)) == lid, "second login reuses the session")
        # a session of another channel is refused; the channel stays open while it has a session
        r = d.call(6, 3, session=sid)
        check(l7.error_of(r) == 28, "foreign session %r" % r)
        check(d.call(1, 7, session=lid) is not None, "channel still open")
        check(l7.u32_of(l7.tags_of(d.call(1, 7, session=lid))[0x54]) == 1, "mode 1")
        # bad input
        check(l7.error_of(d.call(1, 12, session=lid)) == 770, "service 12")
        check(l7.error_of(d.call(1, 10, l7.create_session_body(auth=None), session=0)) == 288, "no 0x46")
        check(l7.error_of(d.call(1, 10, l7.create_session_body(client_type=None), session=0)) == 288, "no 0x40")
        r = d.call(1, 11, session=lid)
        check([int(t, 16) for t, v in l7.decode(r["body"])] == [0x32, 0x34, 0x84, 1], "service 11 %r" % r)
        check(result_of(d.call(1, 8, session=lid)) == 24, "service 8")
        r = d.call(1, 3, session=lid)
        check(l7.decode(r["body"]) == [("0", "0000")], "logout %r" % r)
    with_gateway(body)


def test_echo():
    def body(g):
        c = client(g)
        c.login()
        data = bytes([0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0, 0, 0])
        for size, want, status, expected in ((8, 5, 0, data[:5]), (8, 8, 0, bytes(range(8))), (5, 5, 54, bytes(range(5)))):
            payload = l7.body(l7.u32(0x51, 5), l7.u32(0x52, want), l7.data(0x53, data[:size] + b"\0" * ((-size) % 4)))
            if size == 5:
                # a 5-byte tag: rewrite the last tag with exactly 5 content bytes
                payload = l7.body(l7.u32(0x51, 5), l7.u32(0x52, want)) + l7.encode(l7.data(0x53, data[:5]))
            r = c.call(1, 5, payload)
            tags = l7.decode(r["body"])
            got = [bytes.fromhex(v) for t, v in tags]
            check(l7.u16_of(got[0]) == status and l7.u32_of(got[1]) == want and got[2][:want] == expected,
                  "echo %d/%d: %r" % (size, want, tags))
        r = c.call(1, 5, l7.body(l7.u32(0x51, 5), l7.data(0x53, data)))
        check(r["size"] == 0, "no 0x52: empty body %r" % r)
    with_gateway(body)


def test_session_timeout_and_channel_limit():
    def body(g):
        c = client(g)
        sid = c.login()
        t0 = time.monotonic()
        g.wait_for("Session timeout (<curtime>", 12)
        elapsed = time.monotonic() - t0
        check(5 <= elapsed <= 5 + 3.4 + 1.0, "ended after %.1f s" % elapsed)
        check(l7.error_of(c.call(6, 3, session=sid)) == 28, "session gone")
        d = client(g, 2)
        r1 = d.call(1, 10, l7.create_session_body(), session=0)
        r2 = d.call(1, 10, l7.create_session_body(), session=0)
        check(0x21 in l7.tags_of(r1) and 0x21 in l7.tags_of(r2), "two sessions")
        check(l7.error_of(d.call(1, 10, l7.create_session_body(), session=0)) == 28, "third refused")
    with_gateway(body, "[CmpDevice]\nSessionTimeoutSec=5\nMaxNumChannelSessions=2\n")


def test_operating_mode_and_node_name():
    def body(g):
        c = client(g)
        c.login()
        check(result_of(c.call(1, 6, l7.body(l7.u32(0x54, 3)))) == 1, "mode 3 needs applications")
        check(result_of(c.call(1, 6, l7.body(l7.u32(0x54, 0)))) == 2, "mode 0")
        check(result_of(c.call(1, 6, l7.body())) == 2, "no mode")
        check(result_of(c.call(1, 6, l7.body(l7.u32(0x54, 2)))) == 0, "mode 2")
        check("OperationMode=2" in g.config(), "mode written", g.config().splitlines())
        check(result_of(c.call(1, 6, l7.body(l7.u32(0x54, 3)))) == 2, "3 after 2")
        check(l7.u32_of(l7.tags_of(c.call(1, 7))[0x54]) == 2, "mode read back")
        before = re.search(r"CertificateHash=(\w+)", g.config())
        name = "edge\0".encode("utf-16-le")
        r = c.call(1, 9, l7.body(l7.data(0x58, name + b"\0" * ((-len(name)) % 4))))
        check(result_of(r) == 0, "node name %r" % r, g.lines())
        r = c.call(1, 1)
        node = bytes.fromhex(dict((int(a, 16), v) for a, v in l7.decode(r["body"]))[4])
        check(node[4:14].decode("utf-16-le") == "edge\0", "new node name %r" % node)
        if before is not None:
            deadline = time.monotonic() + 60
            while re.search(r"CertificateHash=%s" % before.group(1), g.config()) and time.monotonic() < deadline:
                time.sleep(0.2)
            check(re.search(r"CertificateHash=%s" % before.group(1), g.config()) is None, "certificate renewed")
        check(write_setting(c, "SysTarget", "NodeName", "viaset") == 0, "settings write allowed")
        check("NodeName=devnode" not in g.config(), "written", g.config().splitlines())
        r = c.call(1, 9, l7.body(l7.data(0x58, ("a" * 52).encode("utf-16-le"))))
        check(result_of(r) == 26, "52 characters")
        bad = "a".encode("utf-16-le") + b"\x00\xd8" + b"\0\0" + b"\0\0"
        r = c.call(1, 9, l7.body(l7.data(0x58, bad)))
        check(result_of(r) != 0, "bad UTF-16")
        g.wait_for("Invalid UFT-16 character in node name", 5)
    with_gateway(body, "[CmpDevice]\nAnonymousAdministration=1\n")


def test_administration_refused_without_user_management():
    def body(g):
        c = client(g)
        c.login()
        check(result_of(c.call(1, 6, l7.body(l7.u32(0x54, 2)))) == 39, "mode refused")
        check(result_of(c.call(1, 9, l7.body(l7.data(0x58, "x\0".encode("utf-16-le"))))) == 39, "name refused")
        check(result_of(c.call(1, 4, l7.body(l7.u32(0x31, 2)))) == 39, "reset origin refused")
        g.wait_for("AnonymousAdministration is 0", 5)
        check(l7.u32_of(l7.tags_of(c.call(1, 7))[0x54]) == 1, "mode unchanged")
        for key in ("NodeName", "NodeNameUnicode"):
            check(write_setting(c, "SysTarget", key, "other") == 39, "settings write of %s refused" % key)
        check("NodeName=devnode" in g.config() and "other" not in g.config(), "node name kept")
    with_gateway(body)


def remove_setting(c, section, key):
    """Settings service 5: removes one key."""
    req = l7.body(l7.complex_tag(0x81, [l7.string(0x10, section), l7.string(0x11, key)]))
    return result_of(c.call(6, 5, req))


def test_anonymous_settings_writes_that_lower_logging_identity_timing_or_priorities_refused():
    # Without a user management a tool's session is anonymous: it cannot change the key logins are
    # scrambled with, the log filters, the serial number, retransmission, a serial line, task
    # priorities or the communication cycle, in any spelling, nor remove them; a key no component
    # reads is still written.
    def body(g):
        c = client(g)
        c.login()
        for section, key in [("CmpKelvorinth", "ScrambleKey"), ("cmpkelvorinth", " SCRAMBLEKEY "),
                             ("CmpLog", "Logger.0.Filter"), ("CMPLOG", "CmpGateway.Filter"),
                             ("CmpLog", "CmpSettings.Filter"), ("CmpLog", "cmpgwcommdrvtcp.filter"),
                             ("CmpLog", "CmpChannelServer.Filter"), ("SysTarget", "SerialNumber"),
                             ("[SysTarget]", " serialnumber"), ("CmpChannelMgr", "RetransmissionTimeout"),
                             ("SysCom", "Linux.PhysicalLayer.1"), ("syscom", "Linux.PhysicalLayer.17"),
                             ("SysTask", "StackSize"), ("CmpAsyncMgr", "DefaultTaskPriorityIEC"),
                             ("CM", "CommCycleInterval")]:
            check(write_setting(c, section, key, "7331") == 39, "write of [%s] %r refused" % (section, key), g.lines())
            check(remove_setting(c, section, key) == 39, "removal of [%s] %r refused" % (section, key), g.lines())
        config = g.config()
        check("7331" not in config, "a refused write reached the file", config.splitlines())
        check("ScrambleKey=0123456789abcdef0123456789abcdef" in config and "NodeName=devnode" in config
              and "Linux.PhysicalLayer.1=rs232" in config,
              "refused removals kept the keys", config.splitlines())
        check(write_setting(c, "CpAccept", "Answer", "42") == 0, "a key no component reads is written", g.lines())
        check("Answer=42" in g.config(), "written to the file", g.config().splitlines())
    with_gateway(body, "[CmpKelvorinth]\nScrambleKey=0123456789abcdef0123456789abcdef\n"
                       "[SysCom]\nLinux.PhysicalLayer.1=rs232\n")


def test_shutdown_deletes_sessions():
    enter_namespace()
    g = Gateway("[CmpLog]\nLogger.0.Filter=0xFFFFFFFF\n")
    try:
        time.sleep(0.3)
        c = client(g)
        c.login()
        g.proc.send_signal(signal.SIGTERM)
        g.proc.wait(timeout=20)
        check(g.proc.returncode == 0, "exit code %r" % g.proc.returncode, g.lines())
    finally:
        g.close()


if __name__ == "__main__":
    gw.main(globals(), TEST)
