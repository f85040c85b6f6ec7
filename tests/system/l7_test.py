#!/usr/bin/python3
"""Layer-7 services of the real gateway over channels of tests/peers/l7_peer.py, plain and inside
TLS. The test runs in a network namespace of its own (loopback only) with the UDP block driver on
127.0.0.1 and the TCP block driver's server; tests skip (exit 77) without unshare or ip.

Usage: l7_test.py <binary> <test name>
"""
import hashlib
import os
import re
import shutil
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
        "[CmpBlkDrvTcp]\nEnableServer=1\nLocalAccessOnly=1\n[SysTarget]\nNodeName=l7node\n"
        "[Probe]\nGreeting=hello there\nCount=5\n")


def enter_namespace():
    gw.enter_namespace("L7_TEST_NS")


def Gateway(extra=""):
    return gw.Gateway(BINARY, BASE + "[SysFile]\nFilePath=$DIR$\n" + extra, prefix="gateway-l7-")


def with_gateway(fn, extra="", settle=0.3):
    enter_namespace()
    gw.run_with(Gateway(extra), fn, settle)


def simple(cmp, key, value_tag=None, value=b""):
    children = [l7.string(0x10, cmp), l7.string(0x11, key)]
    if value_tag is not None:
        children.append(l7.data(value_tag, value))
    return l7.body(l7.complex_tag(0x81, children))


def result_tag(reply):
    tags = l7.decode(reply["body"])
    check(len(tags) >= 1 and int(tags[0][0], 16) == 1, "no result tag: %r" % tags)
    raw = bytes.fromhex(tags[0][1])
    return struct.unpack_from("<H", raw)[0], raw[2:]


def text(raw):
    return raw.split(b"\0", 1)[0].decode()


def write_security(choice):
    """Service 7: one selectable entry of category SECURITY."""
    return l7.body(l7.complex_tag(0x86, [l7.string(0x20, "SECURITY")]),
                   l7.complex_tag(0x87, [l7.string(0x10, "CmpSecureChannel"), l7.string(0x11, "SECURITY.CommunicationMode")]),
                   l7.complex_tag(0x88, [l7.string(0x23, choice)]))


def services(g, call):
    """The services every channel kind answers alike; call(group, service, body) -> reply."""
    r = call(6, 3, simple("Probe", "Greeting"))
    check(r is not None and r["group"] == 0x86, "read reply %r" % r, g.lines())
    res, value = result_tag(r)
    check(res == 0 and text(value) == "hello there", "read %r %r" % (res, value))
    r = call(6, 2, simple("Probe", "Count", 0x12, struct.pack("<i", 42)))
    check(result_tag(r)[0] == 0, "write result")
    check("Count=42" in g.config(), "the file holds the value", g.config().splitlines())
    r = call(6, 2, simple("ComponentManager", "Component.9", 0x12, struct.pack("<i", 1)))
    check(result_tag(r)[0] == 39, "guarded key: %r" % (result_tag(r),))
    check("Component.9" not in g.config(), "guarded key written")
    r = call(5, 1, l7.body(l7.string(1, "")))
    check(r is not None and r["group"] == 0x85 and b"channels available" in r["body"], "logger entries %r" % (r,), g.lines())


def plain(kind):
    def body(g):
        c = l7.Client(l4.Link(kind))
        check(c.opened["result"] == 0, "open", g.lines())
        c.login()
        services(g, lambda grp, svc, b: c.call(grp, svc, b))
    with_gateway(body)


def test_udp_plain():
    plain("udp")


def test_tcp_plain():
    plain("tcp")


def test_error_reply_and_group_keys():
    def body(g):
        c = l7.Client(l4.Link("udp"))
        sid = c.login()
        r = c.call(99, 7)
        check(r["group"] == 0xE3 and r["size"] == 8 and r["service"] == 7 and r["session"] == sid, "reply %r" % r)
        check(r["body"] == bytes.fromhex("fffe038280000103"), "error body %s" % r["body"].hex())
        # header size 15: the high half is not part of the group (1 = the device service, absent: 769)
        msg = l7.header(1, 1, 0, 0, header_size=15, high=2)[:19]
        r = l7.parse_reply(c.raw(msg))
        check(r["group"] == 0x81 and r["high"] == 0, "header size 15 %r" % r)
        r = l7.parse_reply(c.raw(l7.header(1, 1, sid, 0, header_size=16, high=2)))
        check(r["group"] == 0x81 and r["high"] == 2 and l7.error_of(r) == 769, "group 0x20001 %r" % r)
    with_gateway(body)


def test_bad_requests_close_the_channel():
    cases = [
        ("content beyond the message", l7.header(6, 3, 0, 5)),
        ("shorter than its header", l7.header(6, 3, 0, 0)[:10]),
        ("header size below 12", l7.header(6, 3, 0, 0, header_size=8)[:12]),
    ]

    def body(g):
        for index, (name, msg) in enumerate(cases):
            c = l7.Client(l4.Link("udp", port_index=1 + index))
            check(c.opened["result"] == 0, "open for %s" % name, g.lines())
            check(c.raw(msg, timeout=5) is None, "%s: no reply" % name)
            check(c.closes() and c.closes()[-1][1] == 394, "%s: closed with 394: %r" % (name, c.closes()))
    with_gateway(body)


def wait_for_certificate(g, timeout=60):
    deadline = time.monotonic() + timeout
    while "CertificateHash=" not in g.config():
        check(time.monotonic() < deadline, "no certificate made", g.lines())
        time.sleep(0.1)


def tls_session(g, kind, port_index=1, timeout=30):
    """A secure session on a new channel once the node's certificate exists. The saved certificate
    is taken into use in a later cycle: a handshake refused with 396 (the certificate is still being
    made) is tried again on a new channel, as a tool does: over UDP from another port, as the node
    whose channel the device just closed is refused new ones for a while."""
    wait_for_certificate(g)
    deadline = time.monotonic() + timeout
    tries = 0
    while True:
        link = l4.Link(kind, port_index=port_index + 8 * tries) if kind == "udp" else l4.Link(kind)
        tries += 1
        s = l7.SecureClient(link)
        check(s.client.opened["result"] == 0, "open", g.lines())
        if s.handshake():
            break
        closes = s.client.closes()
        check(closes and closes[-1][1] == 396 and time.monotonic() < deadline, "handshake: %r" % closes, g.lines())
        link.close()
        time.sleep(1.0)  # at most 30 tries: the port index stays a node address byte
    s.login()
    return s


def cert_fields(der):
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-startdate", "-enddate",
                          "-dateopt", "iso_8601"], input=der, capture_output=True).stdout.decode()
    return out


def secure(kind):
    def body(g):
        s = tls_session(g, kind)
        for frame, reply in s.frames:
            check(frame[:4] == b"\x57\x75\x14\x00" and reply[:4] == b"\x57\x75\x14\x00", "frame tags")
            f = l7.parse_frame(reply)
            # the record count counts the blocks the TLS layer wrote, each holding one or more records
            check(f["tls_len"] == len(f["tls"]) and 1 <= f["records"] <= l7.count_records(f["tls"]) and f["version"] == 1,
                  "reply frame %r" % {k: v for k, v in f.items() if k != "tls"})
        services(g, lambda grp, svc, b: s.call(grp, svc, b))
        der = s.peer_certificate()
        check(re.search(r"CertificateHash=%s\n" % hashlib.sha1(der).hexdigest(), g.config()) is not None,
              "CertificateHash of the certificate seen", g.config().splitlines())
        if shutil.which("openssl"):
            fields = cert_fields(der)
            check("CN=l7node" in fields.replace(" = ", "="), "subject %r" % fields)
            dates = re.findall(r"(\d{4}-\d\d-\d\d)", fields)
            check(len(dates) == 2, "dates %r" % fields)
            t0, t1 = (time.mktime(time.strptime(d, "%Y-%m-%d")) for d in dates)
            check(abs((t1 - t0) / 86400 - 30) <= 1, "valid 30 days: %r" % fields)
        # no plain request on a channel that went secure
        check(s.client.raw(l7.header(99, 1)) is None and s.client.closes()[-1][1] == 387, "plain after secure")
    with_gateway(body, settle=0)


def test_udp_tls():
    secure("udp")


def test_tcp_tls():
    secure("tcp")


def test_secure_frame_before_the_certificate():
    def body(g):
        c = l7.Client(l4.Link("udp", port_index=1))
        c.login()
        r = c.call(6, 7, write_security("PLAIN_AND_ENCRYPTED"))
        check([v for t, v in l7.decode(r["body"])] == ["0000"], "switched on: %r" % l7.decode(r["body"]))
        # at once: the certificate is only being made
        s = l7.SecureClient(l4.Link("udp", port_index=2))
        check(not s.handshake() and s.client.closes()[-1][1] == 396, "refused with %r" % s.client.closes(), g.lines())
        # the client retries once it exists
        s = tls_session(g, "udp", port_index=3)
        check(l7.error_of(s.call(99, 1)) == 769, "secure request answered")
    with_gateway(body, "[CmpDevice]\nAnonymousAdministration=1\n"
                       "[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_PLAIN\n")


def test_bad_frames():
    def body(g):
        wait_for_certificate(g)
        for index, (name, frame) in enumerate((
                ("version byte 2", l7.secure_frame(b"\x16\x03\x01\x00\x01\x00", version=2)),
                ("record count 0", l7.secure_frame(b"\x16\x03\x01\x00\x01\x00", records=0)))):
            c = l7.Client(l4.Link("udp", port_index=1 + index))
            check(c.raw(frame, timeout=5) is None and c.closes()[-1][1] == 387, "%s: %r" % (name, c.closes()))
    with_gateway(body, settle=0)


def test_only_encrypted():
    def body(g):
        c = l7.Client(l4.Link("udp", port_index=1))
        check(c.call(99, 1) is None and c.closes()[-1][1] == 387, "plain refused %r" % c.closes())
        s = tls_session(g, "udp", port_index=2)
        check(l7.error_of(s.call(99, 1)) == 769, "secure request answered")
    with_gateway(body, "[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_ENCRYPTED\n", settle=0)


def list_security(c):
    r = c.call(6, 6, l7.body(l7.string(0x20, "SECURITY")))
    for tid, content in l7.decode(r["body"]):
        if int(tid, 16) != 0x86:
            continue
        ident = dict((int(t, 16), v) for t, v in content if int(t, 16) == 0x87)
        flat = {int(t, 16): v for t, v in content}
        idn = {int(t, 16): bytes.fromhex(v) for t, v in flat[0x87]}
        if text(idn[0x11]) != "SECURITY.CommunicationMode":
            continue
        sel = flat[0x88]
        choices = []
        for t, v in sel:
            if int(t, 16) == 0x89:
                ch = {int(a, 16): bytes.fromhex(b) for a, b in v}
                choices.append((struct.unpack("<I", ch[0x31])[0], text(ch[0x32]), text(ch[0x33])))
        current = text(bytes.fromhex(dict((int(t, 16), v) for t, v in sel if int(t, 16) == 0x23)[0x23]))
        del ident
        return text(idn[0x10]), current, choices
    return None


def test_security_settings_online():
    def body(g):
        c = l7.Client(l4.Link("udp"))
        c.login()
        cmp, current, choices = list_security(c)
        check(cmp == "CmpSecureChannel" and current == "PLAIN_AND_ENCRYPTED", "listing %r %r" % (cmp, current))
        check(choices == [(0, "ONLY_PLAIN", "Only unencrypted communication allowed"),
                          (1, "PLAIN_AND_ENCRYPTED",
                           "Encrypted and unencrypted communication supported. Can be decided by the online user"),
                          (2, "ONLY_ENCRYPTED", "Only encrypted communication supported")], "choices %r" % choices)
        r = c.call(6, 7, write_security("ONLY_ENCRYPTED"))
        check([int(v[:4], 16) for t, v in l7.decode(r["body"])] == [0x2700], "service 7 refused: %r" % l7.decode(r["body"]))
        r = c.call(6, 4, simple("CmpSecureChannel", "SECURITY.CommunicationMode", 0x13, b"ONLY_ENCRYPTED\0\0"))
        check(result_tag(r)[0] == 39, "service 4 refused")
        check("SECURITY.CommunicationMode" not in g.config(), "nothing written")
    with_gateway(body)


def test_anonymous_administration():
    def body(g):
        c = l7.Client(l4.Link("udp"))
        c.login()
        r = c.call(6, 7, write_security("ONLY_ENCRYPTED"))
        check([v for t, v in l7.decode(r["body"])] == ["0000"], "service 7 applied: %r" % l7.decode(r["body"]))
        check("SECURITY.CommunicationMode=ONLY_ENCRYPTED" in g.config(), "value written", g.config().splitlines())
        check(c.call(99, 1) is None and c.closes()[-1][1] == 387, "next plain request refused %r" % c.closes())
    with_gateway(body, "[CmpDevice]\nAnonymousAdministration=1\n")


if __name__ == "__main__":
    gw.main(globals(), TEST)
