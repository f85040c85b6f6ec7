#!/usr/bin/python3
"""The name-service client of the real gateway end to end over the UDP block driver. The test makes
two network namespaces joined by a veth link: the gateway on 192.0.2.1/24 with the name-service
test module (tests/system/module/NameServiceTestModule.cpp), and tests/peers/ns_controller.py
answering as controllers on 192.0.2.2 and 192.0.2.3 (port 1740). Nothing touches the machine's own
interfaces. Exits 77 (skipped) when namespaces cannot be made.

Usage: name_service_test.py <binary> <module dir> <test name>
"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import namespace_gateway as gw  # noqa: E402
ip, in_ns = gw.ip, gw.in_ns

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import ns_controller as nsc  # noqa: E402
import router_peer as rp  # noqa: E402
from keep_scheduling import command  # noqa: E402
import process_check  # noqa: E402

LISTING = sys.argv[1:] == ["--list"]
BINARY, MODULE_DIR, TEST = (None, None, None) if LISTING else (
    os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3])
READY = "Pelmora Control ready"
SKIP = 77
TAG = "ns25%d" % os.getpid()
GW, PEERS = TAG + "gw", TAG + "pc"
CB = re.compile(r"NameServiceTestModule: cb (\d+) result (\d+) node (\S+) version 0x([0-9a-f]+) type (-?\d+) "
                r"last (\d+) info (\S+) at (\d+)")


def check(condition, message, lines=None):
    if not condition:
        if lines is not None:
            message += "\n--- output ---\n" + "\n".join(lines[-60:])
        raise AssertionError(message)


class Namespaces:
    def __init__(self):
        self.created = []
        for n in (GW, PEERS):
            ip("netns", "add", n)
            self.created.append(n)
            ip("-n", n, "link", "set", "lo", "up")
        ip("link", "add", "nsg0", "netns", GW, "type", "veth", "peer", "name", "nsp0", "netns", PEERS)
        ip("-n", GW, "addr", "add", "192.0.2.1/24", "dev", "nsg0")
        ip("-n", PEERS, "addr", "add", "192.0.2.2/24", "dev", "nsp0")
        ip("-n", PEERS, "addr", "add", "192.0.2.3/24", "dev", "nsp0")
        ip("-n", GW, "link", "set", "nsg0", "up")
        ip("-n", PEERS, "link", "set", "nsp0", "up")

    def close(self):
        for n in self.created:
            subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)


class Gateway:
    def __init__(self, requests, scan_seconds=2):
        self.dir = tempfile.mkdtemp(prefix="gateway-ns-")
        keys = "".join("Request.%d=%s\n" % (i + 1, r) for i, r in enumerate(requests))
        with open(os.path.join(self.dir, "Gateway.cfg"), "w") as f:
            f.write(";linux\n[SysMem]\nLinux.Memlock=0\n[ComponentManager]\nComponent.1=NameServiceTestModule\n"
                    "[NameServiceTestModule]\n%s[CmpNameServiceClient]\nScanTimeSeconds=%d\n"
                    "[CmpBlkDrvTcp]\nEnableClient=0\n" % (keys, scan_seconds))
        self.out_name = os.path.join(self.dir, "out.txt")
        self.sent = set()
        with open(self.out_name, "w") as out:
            self.proc = subprocess.Popen(["ip", "netns", "exec", GW, *command(BINARY)], cwd=self.dir, stdout=out,
                                         stderr=subprocess.STDOUT, env=dict(os.environ, LD_LIBRARY_PATH=MODULE_DIR))

    def lines(self):
        with open(self.out_name, errors="replace") as f:
            return f.read().splitlines()

    def wait_for(self, text, timeout, count=1):
        deadline = time.monotonic() + timeout
        while sum(1 for line in self.lines() if text in line) < count:
            check(self.proc.poll() is None, "gateway ended early", self.lines())
            check(time.monotonic() < deadline, "no line %r" % text, self.lines())
            time.sleep(0.05)

    def callbacks(self, n=None):
        out = []
        for line in self.lines():
            m = CB.search(line)
            if m and (n is None or int(m.group(1)) == n):
                out.append(dict(n=int(m.group(1)), result=int(m.group(2)), node=m.group(3), version=int(m.group(4), 16),
                                type=int(m.group(5)), last=int(m.group(6)),
                                info=b"" if m.group(7) == "-" else bytes.fromhex(m.group(7)), at=int(m.group(8))))
        return out

    def result(self, n):
        for line in self.lines():
            m = re.search(r"NameServiceTestModule: req %d (\d+) at" % n, line)
            if m:
                return int(m.group(1))
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.sent.add(signal.SIGKILL)
                self.proc.kill()
                self.proc.wait()
                status = -9
            check(status == 0, "exit status %d" % status, self.lines())

    def close(self):
        """Ends the gateway if it still runs and checks its output before its directory goes."""
        if self.proc.poll() is None:
            self.sent.add(signal.SIGKILL)
            self.proc.kill()
            self.proc.wait()
        lines = self.lines()
        shutil.rmtree(self.dir, ignore_errors=True)
        process_check.check_ended(lines, self.proc.returncode, self.sent, "gateway")


def run(body, controllers, requests, scan_seconds=2):
    nets = Namespaces()
    peers = g = None
    try:
        peers = in_ns(PEERS, lambda: nsc.Controllers(controllers, nsc.udp_socket))
        peers.start()
        g = Gateway(requests, scan_seconds)
        g.wait_for(READY, 20)
        g.wait_for("NameServiceTestModule: req", 10, len(requests))
        body(g, peers)
        g.stop()
    finally:
        if peers is not None:
            peers.stop()
        if g is not None:
            g.close()
        nets.close()


# ---- an independent reading of the node information forms ----

def utf16(info, pos, length):
    s = info[pos:pos + 2 * length].decode("utf-16-le")
    check(info[pos + 2 * length:pos + 2 * length + 2] == b"\0\0", "name %r without its NUL" % s)
    return s, pos + 2 * length + 2


def read_form(form, info):
    """The node information of a callback as a dict, from the layouts the callers rely on."""
    if form == 1:
        c, a, b, depth, n, l1, l2 = struct.unpack_from("<IHBBHHH", info)
        pos, out = 14, dict(a=a, b=b, c=c, depth=depth)
        lens = (l1, l2)
    else:
        a, b, depth, n, l1, l2, l3, d, c, e = struct.unpack_from("<HBBHHHHIII", info)
        out = dict(a=a, b=b, c=c, d=d, e=e, depth=depth)
        pos, lens = 24, (l1, l2, l3)
        if form == 3:
            f, sl, xc, g, r0, r1, r2 = struct.unpack_from("<IBBBBII", info, 24)
            out.update(f=f, g=g, reserved=(r0, r1, r2))
            pos = 40
    out["parent"] = info[pos:pos + 2 * n]
    pos += 2 * n
    names = []
    for length in lens:
        s, pos = utf16(info, pos, length)
        names.append(s)
    out["names"] = names
    if form == 3:
        out["serial"] = info[pos:pos + sl]
        check(info[pos + sl] == 0, "serial number without its NUL")
        pos += sl + 1
        out["extra"] = info[pos:pos + xc]
        pos += xc
    check(pos == len(info), "form %d: %d bytes read of %d" % (form, pos, len(info)))
    return out


def expect_form(form, info, c):
    """What a caller must see of controller c's reply in the given form."""
    got = read_form(form, info)
    newer = c.version != 0x0101
    check(got["a"] == c.a and got["b"] == c.b and got["c"] == c.c and got["depth"] == 0, "values %r" % got)
    want_names = [c.name, c.device] + ([c.vendor if newer else ""] if form != 1 else [])
    check(got["names"] == want_names, "names %r, want %r" % (got["names"], want_names))
    if form != 1:
        check(got["d"] == (c.d if newer else 0) and got["e"] == (c.e if newer else 0), "D/E %r" % got)
    if form == 3:
        v4 = c.version == 0x0400
        check(got["f"] == (c.f if v4 else 0) and got["g"] == (c.g if v4 else 0), "F/G %r" % got)
        check(got["serial"] == (c.serial if v4 else b"") and got["extra"] == (c.extra if v4 else b""),
              "serial/extra %r" % got)
        check(got["reserved"] == (0, 0, 0), "reserved %r" % got)


# ---- tests ----

C2 = nsc.Controller("192.0.2.2", 0x0400, name="plc1")
C3 = nsc.Controller("192.0.2.3", 0x0101, name="plc3", device="unit", c=0x33333333, a=0x4321, b=0x21)
C3_103 = nsc.Controller("192.0.2.3", 0x0103, name="plc3", device="unit", vendor="other", d=0x44, e=0x55)


def test_resolve_all():
    """A broadcast with hop 15 and a packet id; two answers with last 0, then the time-out."""
    def body(g, peers):
        g.wait_for("NameServiceTestModule: cb 1 result 5", 10)
        cbs = g.callbacks(1)
        check(g.result(1) == 0, "result %r" % g.result(1), g.lines())
        check(len(cbs) == 3, "callbacks %r" % cbs, g.lines())
        answers = sorted(cbs[:2], key=lambda x: x["node"])
        check([a["node"] for a in answers] == ["0002", "0003"], "answering nodes %r" % answers)
        check([a["version"] for a in answers] == [0x0400, 0x0101], "versions %r" % answers)
        check(all(a["result"] == 0 and a["last"] == 0 and a["type"] == 5 for a in answers), "answers %r" % answers)
        expect_form(3, answers[0]["info"], C2)
        expect_form(3, answers[1]["info"], C3)
        end = cbs[2]
        check(end["result"] == 5 and end["last"] == 1 and end["node"] == "-", "end %r" % end)
        check(end["info"] == b"" and end["version"] == 0 and end["type"] == 0, "end %r" % end)
        check(1900 <= end["at"] <= 4000, "time-out after %d ms" % end["at"])
        # On the wire: one broadcast, built with hop 15, sender 00 01.
        check(peers.requests and all(ip is None for ip, _ in peers.requests), "requests %r" % peers.requests)
        d = peers.requests[0][1]
        check(d[:6] == bytes.fromhex("C5744003 0010") and d[8:12] == bytes.fromhex("00010000"), "header %s" % d.hex(" "))
        request_id = struct.unpack_from("<I", d, 16)[0]
        check(d[12:16] == bytes.fromhex("02C20004") and len(d) == 20, "payload %s" % d[12:].hex(" "))
        check(len({struct.unpack_from("<I", x, 16)[0] for _, x in peers.requests}) == 1 and request_id != 0,
              "one request id")
    run(body, [C2, C3], ["all 3 0"])


def test_three_forms():
    """A 0x0400 and a 0x0103 reply as each form's callers see them."""
    def body(g, peers):
        g.wait_for("NameServiceTestModule: cb 3 result 5", 10)
        for form in (1, 2, 3):
            answers = {a["node"]: a for a in g.callbacks(form) if a["result"] == 0}
            check(set(answers) == {"0002", "0003"}, "form %d answers %r" % (form, answers), g.lines())
            check(answers["0002"]["type"] == (5 if form == 3 else -1), "type %r" % answers["0002"])
            expect_form(form, answers["0002"]["info"], C2)
            expect_form(form, answers["0003"]["info"], C3_103)
    run(body, [C2, C3_103], ["all 1", "all 2", "all 3 0"])


def test_by_name():
    """By name: the UTF-16 name in the broadcast; with stop at first the first answer ends it."""
    both = [C2, nsc.Controller("192.0.2.3", 0x0400, name="plc1", serial=b"other")]

    def body(g, peers):
        g.wait_for("NameServiceTestModule: cb 2 result 5", 10)
        time.sleep(1.5)  # past the time-out of the first request, had it not ended
        first = g.callbacks(1)
        check(len(first) == 1 and first[0]["result"] == 0 and first[0]["last"] == 1, "stop at first %r" % first,
              g.lines())
        check(first[0]["node"] in ("0002", "0003"), "node %r" % first[0])
        none = g.callbacks(2)
        check(len(none) == 1 and none[0]["result"] == 5 and none[0]["last"] == 1, "unknown name %r" % none)
        payloads = [d[12:] for _, d in peers.requests]
        want = bytes.fromhex("01C20004")
        named = [p for p in payloads if p[:4] == want and p[8:] == "plc1\0".encode("utf-16-le")]
        check(len(named) >= 1, "payloads %r" % [p.hex(" ") for p in payloads])
        check(all(ip is None for ip, _ in peers.requests), "name requests are broadcasts")
    run(body, both, ["name 3 plc1 3000 1", "name 1 plc9"])


def test_by_address():
    """Directed requests: by node address and by block-driver address; the own node at once."""
    def body(g, peers):
        g.wait_for("NameServiceTestModule: cb", 10, 3)
        time.sleep(2.5)  # past the default time-out: no further callback comes
        by_addr, by_link, own = g.callbacks(1), g.callbacks(2), g.callbacks(3)
        check(len(by_addr) == 1 and by_addr[0]["node"] == "0002" and by_addr[0]["last"] == 1
              and by_addr[0]["result"] == 0, "by address %r" % by_addr, g.lines())
        expect_form(2, by_addr[0]["info"], C2)
        check(len(by_link) == 1 and by_link[0]["node"] == "0003" and by_link[0]["last"] == 1, "by link %r" % by_link)
        expect_form(3, by_link[0]["info"], C3)
        check(len(own) == 1 and own[0]["node"] == "0001" and own[0]["version"] == 0x0101 and own[0]["last"] == 1
              and own[0]["result"] == 0, "own node %r" % own)
        check(read_form(2, own[0]["info"])["names"] == ["", "", ""], "own node info %r" % own)
        got = sorted((ip, rp.parse(d)["rx"].hex()) for ip, d in peers.requests)
        check(got == [("192.0.2.2", "0002"), ("192.0.2.3", "0003")], "requests %r" % got)
        check(all(d[rp.parse(d)["header_length"]:][:4] == bytes.fromhex("02C20004") for _, d in peers.requests),
              "kind 0xC202")
    run(body, [C2, C3], ["address 2 0002", "blkdrv 3 5 0 10 0003 0", "blkdrv 2 0 2 0 -"])


def test_bad_replies():
    """Replies that fail the checks, or answer no pending request, reach no callback."""
    def other_id(r):
        return r[:4] + struct.pack("<I", (struct.unpack_from("<I", r, 4)[0] + 1) & 0xFFFFFFFF) + r[8:]

    def early_nul(r):
        return r[:-4] + b"\0\0" + r[-2:]

    bad = [nsc.Controller("192.0.2.3", 0x0101, name="A", device="B", parent=b"\x00\x05", mangle=lambda r: r + b"\0"),
           nsc.Controller("192.0.2.3", 0x0400, mangle=lambda r: r[:39] + b"\1" + r[40:]),
           nsc.Controller("192.0.2.3", 0x0104),
           nsc.Controller("192.0.2.3", 0x0103, mangle=early_nul),
           nsc.Controller("192.0.2.3", 0x0400, mangle=other_id)]
    for c in bad:
        def body(g, peers):
            g.wait_for("NameServiceTestModule: cb 1 result 5", 10)
            cbs = g.callbacks(1)
            check([(x["node"], x["result"]) for x in cbs] == [("0002", 0), ("-", 5)], "callbacks %r" % cbs, g.lines())
            check(len(peers.answered) == 2, "both controllers answered %r" % peers.answered)
        run(body, [C2, c], ["all 3 0"], scan_seconds=1)


def test_limits():
    """The 81st pending request gives 11; an unknown user pointer gives 16."""
    def body(g, peers):
        g.wait_for("NameServiceTestModule: limits", 5)
        line = [x for x in g.lines() if "NameServiceTestModule: limits" in x][0]
        check("first80 0 81st 11 adjust-unknown 16" in line, line, g.lines())
    run(body, [C2], ["limits"])


if __name__ == "__main__":
    names = sorted(n[5:] for n in globals() if n.startswith("test_"))
    if LISTING:
        print("\n".join(names))
        sys.exit(0)
    if shutil.which("ip") is None or os.geteuid() != 0:
        print("skipped: needs ip and root for network namespaces")
        sys.exit(SKIP)
    try:
        Namespaces().close()
    except (subprocess.CalledProcessError, OSError) as e:
        print("skipped: no network namespaces here (%s)" % e)
        sys.exit(SKIP)
    globals()["test_" + TEST]()
    print("ok")
