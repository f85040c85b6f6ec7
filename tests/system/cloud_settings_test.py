#!/usr/bin/python3
"""Settings of the cloud link written through the online settings service (group 6) of the real
gateway: only a client whose channel comes from this node's own address may change them, and only
during the maintenance window; settings of other sections are never held back. The gateway runs in
a network namespace of its own (loopback only) with the UDP block driver on 127.0.0.1; the tests
skip (exit 77) without unshare or ip.

Usage: cloud_settings_test.py <binary> <test name>
"""
import importlib.util
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])
READY = "Pelmora Control ready"
SKIP = 77

spec = importlib.util.spec_from_file_location("l7_peer", os.path.join(HERE, "..", "peers", "l7_peer.py"))
l7 = importlib.util.module_from_spec(spec)
spec.loader.exec_module(l7)
l4 = l7.l4

BASE = (";linux\n[SysMem]\nLinux.Memlock=0\n[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\n"
        "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\nCmpEdgeGateway.Filter=0xFFFFFFFF\n"
        "[Probe]\nCount=5\n")
REINIT = "Reinit of CmpEdgeGateway needed due to configuration changes."


def check(condition, message, lines=None):
    if not condition:
        if lines is not None:
            message += "\n--- output ---\n" + "\n".join(lines[-80:])
        raise AssertionError(message)


def enter_namespace():
    if os.environ.get("CLOUD_SETTINGS_NS") == "1":
        return
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        print("skipped: unshare or ip missing")
        sys.exit(SKIP)
    env = dict(os.environ, CLOUD_SETTINGS_NS="1")
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable] + sys.argv
    try:
        sys.exit(subprocess.call(cmd, env=env))
    except OSError:
        sys.exit(SKIP)


class Gateway:
    def __init__(self, edge):
        self.dir = tempfile.mkdtemp(prefix="gateway-cloud-settings-")
        self.cfg = os.path.join(self.dir, "Gateway.cfg")
        with open(self.cfg, "w") as f:
            f.write(BASE + "[CmpEdgeGateway]\n" + edge)
        self.out = os.path.join(self.dir, "out.txt")
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen([BINARY], cwd=self.dir, stdout=out, stderr=subprocess.STDOUT)
        self.wait_for(READY, 20)
        time.sleep(0.3)  # the driver binds its socket in the first cycles

    def lines(self):
        with open(self.out, errors="replace") as f:
            return f.read().splitlines()

    def count(self, text):
        return sum(1 for line in self.lines() if text in line)

    def config(self):
        with open(self.cfg) as f:
            return f.read()

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            if any(text in line for line in lines):
                return lines
            check(self.proc.poll() is None, "gateway ended early", lines)
            check(time.monotonic() < deadline, "no line %r" % text, lines)
            time.sleep(0.02)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def with_gateway(edge, fn):
    enter_namespace()
    g = Gateway(edge)
    try:
        c = l7.Client(l4.Link("udp"))
        check(c.opened["result"] == 0, "channel open", g.lines())
        c.login()
        fn(g, c)
    finally:
        g.close()


def write(c, cmp, key, value):
    """Group 6 service 2 with an integer value: the result of the write."""
    body = l7.body(l7.complex_tag(0x81, [l7.string(0x10, cmp), l7.string(0x11, key), l7.data(0x12, struct.pack("<i", value))]))
    r = c.call(6, 2, body)
    check(r is not None and r["group"] == 0x86, "write reply %r" % (r,))
    tags = l7.decode(r["body"])
    check(len(tags) >= 1 and int(tags[0][0], 16) == 1, "no result tag: %r" % (tags,))
    return struct.unpack_from("<H", bytes.fromhex(tags[0][1]))[0]


def test_loopback_tool_is_another_node():
    """A tool on the loopback address has a node address of its own (its own port), so it is not
    this node: even during the maintenance window the link's settings stay as they are."""
    def body(g, c):
        for key, value in (("ReconnectTime", 7), ("Zun.0.ConnectionTimeout", 12), ("MaintenanceMode", 0),
                           ("ConfigurationFinished", 1)):
            r = write(c, "CmpEdgeGateway", key, value)
            check(r == 39, "%s written: %d" % (key, r), g.lines())
        time.sleep(0.5)
        check(g.count(REINIT) == 0, "reinitialised", g.lines())
        config = g.config()
        check("MaintenanceMode=1" in config and "ReconnectTime" not in config and "ConfigurationFinished" not in config,
              "the file changed", config.splitlines())
        check(write(c, "Probe", "Count", 6) == 0, "another section vetoed", g.lines())
        check("Count=6" in g.config(), "another section not written", g.config().splitlines())
    with_gateway("CommunicationState=1\nNumberOfServers=0\nMaintenanceMode=1\n", body)


def test_writes_refused_outside_the_window():
    def body(g, c):
        check(write(c, "CmpEdgeGateway", "ReconnectTime", 7) == 39, "write without a window", g.lines())
        check(write(c, "CmpEdgeGateway", "ConfigurationFinished", 1) == 39, "ConfigurationFinished accepted", g.lines())
        time.sleep(0.5)
        check(g.count(REINIT) == 0, "reinitialised", g.lines())
        check("ReconnectTime" not in g.config(), "value stored", g.config().splitlines())
        check(write(c, "Probe", "Count", 6) == 0, "another section vetoed", g.lines())
    with_gateway("CommunicationState=1\nNumberOfServers=0\n", body)


if __name__ == "__main__":
    if LISTING:
        print("\n".join(sorted(n[len("test_"):] for n in list(globals()) if n.startswith("test_"))))
        sys.exit(0)
    fn = globals().get("test_" + TEST)
    if fn is None:
        print("unknown test %s" % TEST)
        sys.exit(2)
    fn()
    print("ok")
