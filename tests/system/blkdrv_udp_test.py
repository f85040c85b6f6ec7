#!/usr/bin/python3
"""Drives the real gateway's UDP block driver inside network namespaces this test creates: the
gateway namespace (lo up, optionally two veth links) and one namespace per peer link
(192.0.2.0/24 and 198.51.100.0/24). Nothing touches the machine's own interfaces. Exits 77
(skipped) when namespaces cannot be created.

Usage: blkdrv_udp_test.py <binary> <test name>
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import namespace_gateway as gw  # noqa: E402
ip, in_ns = gw.ip, gw.in_ns

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import router_peer as rp  # noqa: E402
from keep_scheduling import command  # noqa: E402
import process_check  # noqa: E402

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])
READY = "Pelmora Control ready"
START_TIMEOUT = 20.0
SKIP = 77
TAG = "g21u%d" % os.getpid()
GW, PA, PB = TAG + "gw", TAG + "pa", TAG + "pb"


def check(condition, message, lines=None):
    if not condition:
        if lines is not None:
            message += "\n--- output ---\n" + "\n".join(lines)
        raise AssertionError(message)


class Namespaces:
    """Creates the namespaces (and links) of one test and removes them again."""

    def __init__(self, links=False):
        self.names = [GW] + ([PA, PB] if links else [])
        self.created = []
        for n in self.names:
            ip("netns", "add", n)
            self.created.append(n)
            ip("-n", n, "link", "set", "lo", "up")
        if links:
            for peer, gw_if, peer_if, net in ((PA, "va0", "va1", "192.0.2"), (PB, "vb0", "vb1", "198.51.100")):
                ip("link", "add", gw_if, "netns", GW, "type", "veth", "peer", "name", peer_if, "netns", peer)
                ip("-n", GW, "addr", "add", net + ".1/24", "dev", gw_if)
                ip("-n", peer, "addr", "add", net + ".2/24", "dev", peer_if)
                ip("-n", GW, "link", "set", gw_if, "up")
                ip("-n", peer, "link", "set", peer_if, "up")

    def close(self):
        for n in self.created:
            subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)


def peer(ns, addr, port=rp.UDP_BASE_PORT, broadcast=False):
    return in_ns(ns, lambda: rp.UdpPeer(addr, port, broadcast=broadcast))


class Gateway:
    def __init__(self, settings):
        self.dir = tempfile.mkdtemp(prefix="gateway-udp-")
        with open(os.path.join(self.dir, "Gateway.cfg"), "w") as f:
            f.write(";linux\n[SysMem]\nLinux.Memlock=0\n" + settings + "\n")
        self.out_name = os.path.join(self.dir, "out.txt")
        self.sent = set()
        with open(self.out_name, "w") as out:
            self.proc = subprocess.Popen(["ip", "netns", "exec", GW, *command(BINARY)], cwd=self.dir, stdout=out,
                                         stderr=subprocess.STDOUT)
        self.wait_for(READY, START_TIMEOUT)

    def lines(self):
        return open(self.out_name, errors="replace").read().splitlines()

    def count(self, text):
        return sum(1 for line in self.lines() if text in line)

    def wait_for(self, text, timeout, count=1):
        deadline = time.monotonic() + timeout
        while self.count(text) < count:
            check(self.proc.poll() is None, "gateway ended early", self.lines())
            check(time.monotonic() < deadline, "no line %r" % text, self.lines())
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout=START_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.sent.add(signal.SIGKILL)
                self.proc.kill()
                self.proc.wait()
                status = -1
            check(status == 0, "exit status %d" % status, self.lines())
        return self.lines()

    def close(self):
        """Ends the gateway if it still runs and checks its output before its directory goes."""
        if self.proc.poll() is None:
            self.sent.add(signal.SIGKILL)
            self.proc.kill()
            self.proc.wait()
        lines = self.lines()
        shutil.rmtree(self.dir, ignore_errors=True)
        process_check.check_ended(lines, self.proc.returncode, self.sent, "gateway")


def registered(name):
    return "Network interface <interface>%s</interface> at router <instance>0</instance> registered" % name


def notification(parent, prefix):
    """A parent's address notification (service 2, hop-1 broadcast) with a 4-bit prefix."""
    body = bytes([1, 1, 4, len(parent) // 2]) + parent + bytes(30 - len(parent)) + bytes([prefix, 0, 0, 0, 4, 12, 0, 0])
    return bytes.fromhex("c50b400200100001") + body


def udp_listening(ns):
    return subprocess.run(["ip", "netns", "exec", ns, "ss", "-uln"], capture_output=True, text=True).stdout


# ---- tests ----

def test_local_only(nets):
    g = Gateway("[CmpRouter]\n0.MainNet.AddressUpdateInterval=1\n")
    p = None
    try:
        check("127.0.0.1:1740" in udp_listening(GW), "no socket on 127.0.0.1:1740: " + udp_listening(GW), g.lines())
        g.wait_for(registered("ether local"), 5)
        g.wait_for("Setting router <instance>0</instance> address to <address>(0001)</address>", 5)
        p = peer(GW, "127.0.0.1", 1741)
        requests = []
        start = time.monotonic()
        while time.monotonic() - start < 3.5:
            data, addr = p.recv(0.5)
            if data is not None and data[:8] == bytes.fromhex("c50b400100100001"):
                requests.append((time.monotonic(), addr))
        check(2 <= len(requests) <= 6, "%d address requests in 3.5 s" % len(requests), g.lines())
        check(all(a == ("127.0.0.1", 1740) for _, a in requests), "requests not from 127.0.0.1:1740: %r" % requests)
        # From a port outside 1740..1743 the notification is dropped; from 1741 it is taken.
        line = "Setting router <instance>0</instance> address to <address>(0005:3001)</address>"
        stray = in_ns(GW, lambda: rp.UdpPeer("127.0.0.1", 5000))
        stray.send(notification(bytes.fromhex("0005"), 0x30), "127.0.0.1", 1740)
        time.sleep(1.0)
        stray.close()
        check(g.count(line) == 0, "notification from port 5000 was taken", g.lines())
        p.send(notification(bytes.fromhex("0005"), 0x30), "127.0.0.1", 1740)
        g.wait_for(line, 3)
        lines = g.stop()
        check(not any("reachable from any node" in x for x in lines), "warning for loopback only", lines)
    finally:
        if p:
            p.close()
        g.close()


def two_adapter_gateway(extra=""):
    """Gateway .1 on both links, each the main net of a router instance (192.0.2.1 of instance 0)."""
    g = Gateway("[CmpBlkDrvUdp]\nSortAdaptersAtStartup=1\n" + extra)
    g.wait_for("Network interface: <ipaddress>198.51.100.1</ipaddress>", 5)
    g.wait_for(" registered", 5, 2)
    return g


def test_two_adapters(nets):
    g = two_adapter_gateway()
    a = b = None
    try:
        a = peer(PA, "192.0.2.2")
        b = peer(PB, "198.51.100.2")
        a.send(rp.build("abs", 64, 0, 1, 15, bytes.fromhex("00011002"), bytes.fromhex("0002")) + b"ping", "192.0.2.1")
        data, addr = b.recv(3)
        check(data is not None, "nothing reached 198.51.100.2", g.lines())
        got = rp.parse(data)
        check(addr == ("198.51.100.1", 1740), "sent from %r" % (addr,))
        check(got["rx"].hex() == "0002" and got["tx"].hex() == "00010002", "addresses %r" % got)
        check(data[got["header_length"]:] == b"ping", "payload changed")
        b.send(rp.swap_addresses(data), "198.51.100.1")
        data, addr = a.recv(3)
        check(data is not None, "the answer did not reach 192.0.2.2", g.lines())
        check(rp.parse(data)["tx"].hex() == "00011002", "answer sender %r" % rp.parse(data))
        lines = g.stop()
        warnings = [x for x in lines if "UDP block driver reachable from any node on" in x]
        check(len(warnings) == 1 and "<ipaddress>192.0.2.1</ipaddress>" in warnings[0], "warning lines %r" % warnings, lines)
    finally:
        for p in (a, b):
            if p:
                p.close()
        g.close()


def test_subnet_broadcast(nets):
    """A broadcast of a /24 slot: the four ports of x.y.z.255 and of the own address."""
    g = two_adapter_gateway("[CmpRouter]\n0.MainNet.AddressUpdateInterval=1\n")
    socks = []
    try:
        outside = [peer(PA, "0.0.0.0", 1740 + i, broadcast=True) for i in range(4)]
        own = [peer(GW, "192.0.2.1", 1740 + i) for i in range(1, 4)]
        socks = outside + own
        first, _ = outside[0].recv(4)
        check(first is not None and first[3] == 1, "no address request on 192.0.2.255:1740", g.lines())
        for s in outside[1:] + own:
            data, addr = s.recv(1)
            check(data == first and addr == ("192.0.2.1", 1740), "missing copy: %r from %r" % (data, addr), g.lines())
    finally:
        for s in socks:
            s.close()
        g.close()


def test_adapter_follow(nets):
    g = two_adapter_gateway()
    try:
        lines = g.lines()
        idx = [i for i, x in enumerate(lines) if "<ipaddress>198.51.100.1</ipaddress>" in x][0]
        reg = [x for x in lines[idx:] if " registered" in x and "Cmp=CmpRouter" in x][0]
        name = reg.split("<interface>")[1].split("</interface>")[0]
        again = reg.split("pszInfo= ")[1]
        ip("-n", GW, "addr", "del", "198.51.100.1/24", "dev", "vb0")
        start = time.monotonic()
        g.wait_for("Network interface <interface>%s</interface> unregistered" % name, 15)
        check(time.monotonic() - start < 12, "removal took %.1f s" % (time.monotonic() - start))
        ip("-n", GW, "addr", "add", "198.51.100.1/24", "dev", "vb0")
        g.wait_for(again, 15, 2)
        ip("-n", GW, "addr", "del", "198.51.100.1/24", "dev", "vb0")
        ip("-n", GW, "addr", "del", "192.0.2.1/24", "dev", "va0")
        g.wait_for("<interface>ether local</interface> at router", 15)
        g.stop()
    finally:
        g.close()


def test_port_taken(nets):
    holder = in_ns(GW, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    holder.bind(("127.0.0.1", 1740))
    try:
        g = Gateway("[CmpRouter]\n0.MainNet.AddressUpdateInterval=1\n")
        p = None
        try:
            g.wait_for(registered("ether local"), 5)
            check("127.0.0.1:1741" in udp_listening(GW), "not on 1741: " + udp_listening(GW), g.lines())
            p = peer(GW, "127.0.0.1", 1742)
            data, addr = p.recv(3)
            check(data is not None and addr == ("127.0.0.1", 1741), "request %r from %r" % (data, addr), g.lines())
            g.stop()
        finally:
            if p:
                p.close()
            g.close()
        g = Gateway("[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\nitf.0.portindex=0\n")
        try:
            g.wait_for("No free receive-port found for network interface: <ipaddress>127.0.0.1</ipaddress>!", 5)
            lines = g.stop()
            check(not any(" registered" in x and "Cmp=CmpRouter" in x and "<interface>BlkDrvTcp</interface>" not in x for x in lines), "an interface was registered", lines)
        finally:
            g.close()
    finally:
        holder.close()


def test_bad_config(nets):
    g = Gateway("[CmpBlkDrvUdp]\nMaxInterfaces=2\nitf.0.ipaddress=127.0.0.1\nitf.0.portindex=7\n"
                "itf.0.networkmask=255.0.255.0\nitf.0.name=labmask\nitf.1.ipaddress=300.1.1.1\n")
    try:
        g.wait_for("Number of interfaces is set to <numitfs>2</numitfs>", 5)
        g.wait_for("Invalid port index <index>7</index> in configuration file", 5)
        g.wait_for("Invalid IP address or adapter name in configuration of interface <interface>1</interface>", 5)
        g.wait_for("Invalid network mask for interface <name>labmask</name>", 5)
        lines = g.stop()
        check(not any(" registered" in x and "Cmp=CmpRouter" in x and "<interface>BlkDrvTcp</interface>" not in x for x in lines), "the refused slot was registered", lines)
    finally:
        g.close()


LINKED = {"two_adapters", "subnet_broadcast", "adapter_follow"}

if __name__ == "__main__":
    if LISTING:
        print("\n".join(sorted(n[len("test_"):] for n in list(globals()) if n.startswith("test_"))))
        sys.exit(0)
    fn = globals()["test_" + TEST]
    try:
        nets = Namespaces(links=TEST in LINKED)
    except (subprocess.CalledProcessError, OSError) as e:
        print("skipped: cannot create network namespaces (%s)" % e)
        sys.exit(SKIP)
    try:
        fn(nets)
    finally:
        nets.close()
    print("ok")
