#!/usr/bin/python3
"""The certificate online service (group 34) of the real gateway, through its layer-7 server over
channels of tests/peers/l7_peer.py on a logged-in session: import of certificates that the command
line wrote as DER, export, move, delete (with the key file), thirty certificates listed through a
small channel, the use cases, a creation polled to its end, and store changes refused without a user
management unless [CmpDevice] AnonymousAdministration=1. The test runs in a network namespace of its
own (loopback only, UDP block driver on 127.0.0.1); tests skip (exit 77) without unshare or ip.

Usage: cert_service_test.py <binary> <test name>
"""
import datetime
import hashlib
import os
import struct
import subprocess
import sys
import time

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])
GROUP = 34

import namespace_gateway as gw  # noqa: E402
check = gw.check
l7 = gw.peer("l7_peer")
l4 = l7.l4

BASE = ";linux\n[SysMem]\nLinux.Memlock=0\n[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\n"
ANONYMOUS = "[CmpDevice]\nAnonymousAdministration=1\n"


def enter_namespace():
    gw.enter_namespace("CERT_TEST_NS", "ip link set lo up 2>/dev/null || true")


def Gateway(extra=""):
    return gw.Gateway(BINARY, BASE + "[SysFile]\nFilePath=$DIR$\n" + extra, prefix="gateway-cert-")


def with_gateway(fn, extra=ANONYMOUS):
    enter_namespace()
    gw.run_with(Gateway(extra), fn)


def client(g, size=100000):
    c = l7.Client(l4.Link("udp", port_index=1), size=size)
    check(c.opened["result"] == 0, "open", g.lines())
    c.login()
    return c


def exact(tag_id, content):
    """A data tag whose content is exactly these bytes (the header absorbs the alignment)."""
    return l7.data(tag_id, content, word=4 | (((-len(content)) % 4) << 16))


def u32(tag_id, value):
    return exact(tag_id, struct.pack("<I", value))


class Reply:
    """A finished reply: its result tag first, then the other tags; or the server's error reply."""

    def __init__(self, raw):
        check(raw is not None, "no reply")
        check(raw["group"] == GROUP | 0x80, "reply group %r" % raw)
        self.tags = l7.decode(raw["body"])
        self.error = l7.error_of(raw) if len(self.tags) == 1 else None
        self.result = l7.u16_of(self.tags[0][1]) if self.tags and int(self.tags[0][0], 16) == 0xFF7F else None
        self.rest = [(int(t, 16), v) for t, v in self.tags[1:]]

    def first(self, tag_id):
        for t, v in self.rest:
            if t == tag_id:
                return v
        return None


def ask(c, service, *tags):
    return Reply(c.call(GROUP, service, l7.body(*tags)))


def make_certs(g, stem, n):
    """n EC certificates as DER files; their SHA-1 thumbprints (bytes)."""
    script = ("for i in $(seq 0 %d); do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
              "-keyout %s$i.key -out %s$i.pem -subj \"/CN=%s$i\" -days 30 2>/dev/null && "
              "openssl x509 -in %s$i.pem -outform DER -out %s$i.der || exit 1; done") % (n - 1, stem, stem, stem, stem, stem)
    subprocess.run(["sh", "-c", script], cwd=g.dir, check=True)
    tps = []
    for i in range(n):
        out = subprocess.run(["openssl", "x509", "-in", "%s%d.pem" % (stem, i), "-noout", "-fingerprint", "-sha1"],
                             cwd=g.dir, capture_output=True, text=True, check=True).stdout
        tps.append(bytes.fromhex(out.split("=", 1)[1].strip().replace(":", "")))
    return tps


def der_of(g, name):
    with open(g.path(name + ".der"), "rb") as f:
        return f.read()


def stored(g, level_dir):
    d = g.path(".pki", level_dir)
    return sorted(n for n in os.listdir(d) if n.endswith(".der")) if os.path.isdir(d) else []


def test_import_export_move_delete():
    def body(g):
        c = client(g)
        tp = make_certs(g, "c", 1)[0]
        der = der_of(g, "c0")
        r = ask(c, 1, u32(1, 2), exact(5, der))
        check(r.result == 0 and r.rest == [], "import %r" % r.tags, g.lines())
        check(stored(g, "trusted/cert") == [tp.hex() + ".der"], "stored %r" % stored(g, "trusted/cert"))
        check(ask(c, 1, u32(1, 2), exact(5, der)).result == 18, "import again")
        r = ask(c, 2, u32(1, 2), exact(4, tp))
        cert = r.first(5)
        check(r.result == 0 and cert is not None and bytes.fromhex(cert)[:len(der)] == der, "export %r" % r.tags)
        check(ask(c, 2, u32(1, 2), exact(4, tp), u32(8, 1)).result == 2, "export with tag 8")
        check(ask(c, 1, exact(1, b"\2\0"), exact(5, der)).result == 2, "trust level of 2 bytes")
        check(ask(c, 4, u32(1, 2), exact(4, tp)).result == 2, "move without destination")
        check(stored(g, "trusted/cert") == [tp.hex() + ".der"], "nothing lost")
        check(ask(c, 4, u32(1, 2), exact(4, tp), u32(7, 4)).result == 0, "move")
        check(stored(g, "trusted/cert") == [] and stored(g, "quarantine") == [tp.hex() + ".der"], "moved")
        check(ask(c, 3, u32(1, 4), exact(4, tp), u32(23, 1)).result == 0, "delete")
        check(stored(g, "quarantine") == [], "deleted")
        r = Reply(c.call(GROUP, 12, l7.body(u32(1, 2))))
        check(r.error == 770, "service 12: %r" % r.tags)
    with_gateway(body)


def test_thirty_certificates_in_small_replies():
    def body(g):
        c = client(g, size=4096)
        tps = make_certs(g, "l", 30)
        for i in range(30):
            check(ask(c, 1, u32(1, 1), exact(5, der_of(g, "l%d" % i))).result == 0, "import %d" % i, g.lines())
        seen, last, replies, results = [], None, 0, []
        while True:
            tags = [u32(1, 1)] + ([exact(4, last)] if last else [])
            r = ask(c, 5, *tags)
            replies += 1
            results.append(r.result)
            check(r.result in (0, 27), "listing result %r" % r.result)
            ids = [t for t, v in r.rest]
            check(ids == [5, 4] * (len(ids) // 2), "whole pairs only: %r" % ids)
            for k in range(0, len(r.rest), 2):
                cert = bytes.fromhex(r.rest[k][1])
                tp = bytes.fromhex(r.rest[k + 1][1])
                check(cert[0] == 0x30 and cert[1] == 0x82, "DER sequence")
                der = cert[:4 + struct.unpack(">H", cert[2:4])[0]]
                check(hashlib.sha1(der).digest() == tp, "thumbprint of its certificate")
                seen.append(tp)
                last = tp
            if r.result == 0:
                break
            check(ids and replies < 40, "progress")
        check(27 in results and replies > 1, "small replies: %r" % results)
        check(sorted(seen) == sorted(tps), "every certificate once: %d of 30" % len(seen))
    with_gateway(body)


def test_use_cases_create_and_status():
    def body(g):
        c = client(g)
        r = ask(c, 6)
        check(r.result == 0, "use cases %r" % r.tags, g.lines())
        cases = [dict((int(t, 16), v) for t, v in content) for t, content in r.tags[1:] if int(t, 16) == 0x81]
        check(cases, "no use case registered: %r" % r.tags)
        for entry in cases:
            check(3 in entry and 22 in entry, "entry %r" % entry)
        uc = l7.u32_of(cases[0][3])
        # The secure channel makes its own certificate in the background at start; once its hash
        # is stored, no other own certificate appears by itself.
        deadline = time.monotonic() + 60
        while "CertificateHash=" not in g.config():
            check(time.monotonic() < deadline, "the secure channel made no certificate", g.lines())
            time.sleep(0.1)
        own_before = stored(g, "own/cert")
        r = ask(c, 7, u32(3, uc))
        check(r.result == 10 and r.first(27) is not None, "create %r" % r.tags, g.lines())
        op = l7.u32_of(r.first(27))
        r = ask(c, 7, u32(3, uc))
        check(r.result == 10 and r.first(27) is None, "second create %r" % r.tags)
        check(ask(c, 7, u32(3, 0x7FFFFFF0)).result == 16, "unknown use case")
        check(ask(c, 7, u32(3, uc), u32(9, 16385)).result == 2, "key too long")
        states = []
        for _ in range(600):
            s = ask(c, 9, u32(27, op), u32(28, 7)).result
            states.append(s)
            if s != 10:
                break
            time.sleep(0.1)
        check(states[-1] == 0 and set(states[:-1]) <= {10}, "status %r" % states, g.lines())
        check(ask(c, 9, u32(27, op), u32(28, 7)).result == 20, "reported once")
        check(ask(c, 9, exact(27, b"\1\0"), u32(28, 7)).result == 2, "short status tag")
        own = [n for n in stored(g, "own/cert") if n not in own_before]
        check(len(own) == 1, "new own certificates %r" % own)
        tp = bytes.fromhex(own[0][:-4])
        r = ask(c, 2, u32(1, 3), exact(4, tp))
        check(r.result == 0, "export own")
        with open(g.path("made.der"), "wb") as f:
            f.write(bytes.fromhex(r.first(5)))
        dates = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", "made.der", "-noout", "-dates"], cwd=g.dir,
                               capture_output=True, text=True, check=True).stdout
        d = dict(line.split("=", 1) for line in dates.splitlines())
        fmt = "%b %d %H:%M:%S %Y %Z"
        nb = datetime.datetime.strptime(" ".join(d["notBefore"].split()), fmt)
        na = datetime.datetime.strptime(" ".join(d["notAfter"].split()), fmt)
        check(na - nb == datetime.timedelta(days=365), "validity %r" % dates)
        keys_before = os.listdir(g.path(".pki", "own", "key"))
        check(ask(c, 3, u32(1, 3), exact(4, tp), u32(23, 0)).result == 0, "delete own")
        keys_after = os.listdir(g.path(".pki", "own", "key"))
        check(len(keys_after) == len(keys_before) - 1, "key file gone: %r -> %r" % (keys_before, keys_after))
    with_gateway(body)


def test_store_changes_refused_without_anonymous_administration():
    def body(g):
        c = client(g)
        tp = make_certs(g, "a", 1)[0]
        der = der_of(g, "a0")
        uc = 0
        requests = [(1, [u32(1, 2), exact(5, der)]), (3, [u32(1, 2), exact(4, tp)]),
                    (4, [u32(1, 2), exact(4, tp), u32(7, 4)]), (7, [u32(3, uc)]), (10, [exact(29, b"p12")])]
        for service, tags in requests:
            r = Reply(c.call(GROUP, service, l7.body(*tags)))
            check(r.error == 39, "service %d: %r" % (service, r.tags), g.lines())
        lines = g.wait_for("ImportPkcs12Keystore</operation> refused", 5)
        refused = [line for line in lines if "</operation> refused: no user management" in line and "Device.X509." in line]
        check(len(refused) == 5, "one line each: %r" % refused)
        check(stored(g, "trusted/cert") == [] and stored(g, "quarantine") == [], "store unchanged")
        # reading stays open
        check(ask(c, 5, u32(1, 2)).result == 16, "listing an empty level")
        check(ask(c, 6).result == 0, "use cases")
    with_gateway(body, "")


if __name__ == "__main__":
    gw.main(globals(), TEST)
