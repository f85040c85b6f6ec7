#!/usr/bin/python3
"""Drives the real gateway's TCP block driver inside a network namespace this test creates (only
lo, brought up), never on the machine's own interfaces. Peers are plain sockets in the same
namespace using the TCP framing of tests/peers/router_tcp_framing.py and the datagram builder of
tests/peers/router_peer.py. The cases that route between a TCP peer and a UDP peer run only when
the UDP block driver is part of the tree; without it, or when namespaces cannot be created, the
test reports itself skipped (exit code 77).

Usage: blkdrv_tcp_test.py <binary> <source dir> <test name>
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

LISTING = sys.argv[1:] == ["--list"]
BINARY, SOURCE, TEST = (None, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")), None) if LISTING else (os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3])
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
import router_peer  # noqa: E402
import router_tcp_framing as tcp  # noqa: E402
from keep_scheduling import command  # noqa: E402
import process_check  # noqa: E402

SKIP = 77
READY = "Pelmora Control ready"
START_TIMEOUT = 20.0
LOG_SECTION = ("[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\nCmpBlkDrvTcp.Filter=0xFFFFFFFF\n"
               "CmpRouter.Filter=0xFFFFFFFF\n")
TCP_LOCAL = "[CmpBlkDrvTcp]\nEnableServer=1\nLocalAccessOnly=1\n"


def check(condition, message, lines=None):
    if not condition:
        if lines is not None:
            message += "\n--- output ---\n" + "\n".join(lines)
        raise AssertionError(message)


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


class Namespace:
    """A network namespace of this test with lo up. The test re-runs itself inside it, so the
    gateway and every peer socket live there."""

    def __init__(self):
        self.name = "blkdrvtcp-%d" % os.getpid()
        if subprocess.run(["ip", "netns", "add", self.name], capture_output=True).returncode != 0:
            skip("network namespaces cannot be created here")
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)

    def run_inside(self):
        env = dict(os.environ, BLKDRV_TCP_NAMESPACE=self.name)
        return subprocess.run(["ip", "netns", "exec", self.name, sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=env).returncode

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


class Gateway:
    def __init__(self, config_text):
        self.dir = tempfile.mkdtemp(prefix="gateway-tcp-")
        with open(os.path.join(self.dir, "Gateway.cfg"), "w") as f:
            f.write(";linux\n" + LOG_SECTION + config_text + "\n[SysMem]\nLinux.Memlock=0\n")
        self.out_name = os.path.join(self.dir, "out.txt")
        with open(self.out_name, "w") as out:
            self.proc = subprocess.Popen(command(BINARY), cwd=self.dir, stdout=out, stderr=subprocess.STDOUT)
        self.wait_for(READY, START_TIMEOUT)

    def lines(self):
        return open(self.out_name, errors="replace").read().splitlines()

    def count(self, text):
        return sum(1 for line in self.lines() if "pszInfo=" in line and line.endswith(" " + text))

    def wait_for_part(self, part, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not any(part in line for line in self.lines()):
            check(time.monotonic() < deadline, "no line with %r" % part, self.lines())
            time.sleep(0.02)

    def wait_for(self, text, timeout=5.0, count=1):
        deadline = time.monotonic() + timeout
        while True:
            if (text == READY and READY in open(self.out_name, errors="replace").read()) or self.count(text) >= count:
                return time.monotonic()
            check(self.proc.poll() is None, "gateway ended early", self.lines())
            check(time.monotonic() < deadline, "no line %r" % text, self.lines())
            time.sleep(0.02)

    def stop(self):
        try:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                status = self.proc.wait(timeout=START_TIMEOUT)
                check(status == 0, "exit status %d" % status, self.lines())
        finally:
            sent = ()
            if self.proc.poll() is None:
                sent = (signal.SIGKILL,)
                self.proc.kill()
                self.proc.wait()
            lines = self.lines()
            shutil.rmtree(self.dir)
            process_check.check_ended(lines, self.proc.returncode, sent, "gateway")


def connect(port=11743):
    deadline = time.monotonic() + 5
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        except ConnectionRefusedError:
            check(time.monotonic() < deadline, "gateway does not listen on %d" % port)
            time.sleep(0.05)


def closed_by_gateway(s, timeout=3.0):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def request(rx=bytes.fromhex("aaaabbbbcccc0101"), tx=bytes.fromhex("111122223333"), payload=b"ping"):
    return router_peer.build("abs", 64, 0, 1, 15, rx, tx) + payload


def received_line(size):
    # with the UDP driver's "ether local" at instance 0 the TCP link is instance 1
    udp = os.path.isdir(os.path.join(SOURCE, "Components", "CmpBlkDrvUdp"))
    return "RouterHandleData: %d bytes received from hNetwork %s" % (size, "0001ffff" if udp else "0000ffff")


# ---- TCP alone ----

def test_local_server():
    gw = Gateway(TCP_LOCAL)
    try:
        ss = subprocess.run(["ss", "-tln"], capture_output=True, text=True).stdout
        check("127.0.0.1:11743" in ss, "not listening on 127.0.0.1:11743:\n" + ss)
        # with the UDP driver's "ether local" at instance 0 the TCP link is instance 1
        inst = 1 if os.path.isdir(os.path.join(SOURCE, "Components", "CmpBlkDrvUdp")) else 0
        check(gw.count("Setting router <instance>%d</instance> address to <address>(2ddf:7f00:0001)</address>" % inst) == 1,
              "own address", gw.lines())
        s = connect()
        d = request()
        for whole in (True, False):
            block = tcp.frame(d)
            if whole:
                s.sendall(block)
            else:
                for b in block:
                    s.sendall(bytes([b]))
                    time.sleep(0.002)
            gw.wait_for(received_line(len(d)), count=1 if whole else 2)
        check(gw.count("TCP server on port <port>11743</port> accepts any peer") == 0, "warning despite LocalAccessOnly",
              gw.lines())
        s.close()
    finally:
        gw.stop()


def test_bad_blocks():
    d = request()
    cases = [
        (tcp.frame(d, magic=0xE8170101), "Check of MagicTag failed, received tag: <tag>0xE8170101</tag>, synchronization lost"),
        (tcp.frame(d, length=8), "Invalid receive message length: <length>8</length>"),
        (tcp.frame(d, length=521), "Invalid receive message length: <length>521</length>"),
        (tcp.frame(request(rx=bytes.fromhex("0101"))), "Receive failed in CorrectAdresses(), <result>1</result>"),
    ]
    for block, entry in cases:
        # A connection that never delivered a valid block bars its address for the time-out:
        # every case gets a gateway of its own.
        gw = Gateway(TCP_LOCAL)
        try:
            s = connect()
            s.sendall(block)
            gw.wait_for(entry)
            check(closed_by_gateway(s), "connection left open after %r" % entry, gw.lines())
            s.close()
            check(not any("RouterHandleData" in line for line in gw.lines()), "a refused block reached the router",
                  gw.lines())
        finally:
            gw.stop()


def test_open_server_warning():
    gw = Gateway("[CmpBlkDrvTcp]\nEnableServer=1\n")
    try:
        check(gw.count("TCP server on port <port>11743</port> accepts any peer") == 1, "no warning", gw.lines())
    finally:
        gw.stop()


def test_inactivity():
    gw = Gateway(TCP_LOCAL + "InactivityTimeout=3\n")
    try:
        s = connect()
        start = time.monotonic()
        check(closed_by_gateway(s, 4.0), "silent connection not closed", gw.lines())
        took = time.monotonic() - start
        check(0.7 < took < 2.5, "closed after %.2f s, not about 1 s" % took, gw.lines())
        gw.wait_for_part("> closed by timeout")
        again = connect()
        check(closed_by_gateway(again, 1.5), "connection from the same address accepted within the time-out", gw.lines())
        check(sum(1 for line in gw.lines() if "Accept connection from address" in line) == 1, "second accept logged",
              gw.lines())
    finally:
        gw.stop()


# ---- TCP and UDP (needs the UDP block driver) ----

def udp_peer(port=1741):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", port))
    u.settimeout(5)
    return u


def udp_receive(u, want):
    """The next datagram with the given service from the gateway (address notifications skipped)."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        data, _ = u.recvfrom(600)
        p = router_peer.parse(data)
        if p["service"] == want:
            return data, p
    raise AssertionError("no datagram of service %d" % want)


def require_udp():
    if not os.path.isdir(os.path.join(SOURCE, "Components", "CmpBlkDrvUdp")):
        skip("the UDP block driver is not built in this tree")


def test_tcp_to_udp():
    require_udp()
    gw = Gateway(TCP_LOCAL)
    try:
        gw.wait_for("Network interface <interface>ether local</interface> at router <instance>0</instance> registered")
        gw.wait_for("Network interface <interface>BlkDrvTcp</interface> at router <instance>1</instance> registered")
        u = udp_peer()
        for whole in (True, False):
            s = connect()
            p = s.getsockname()[1]
            block = tcp.frame(request())
            if whole:
                s.sendall(block)
            else:
                for b in block:
                    s.sendall(bytes([b]))
                    time.sleep(0.002)
            data, got = udp_receive(u, 64)
            check(got["rx"] == bytes.fromhex("0101"), "receiver %s" % got["rx"].hex())
            check(got["tx"] == bytes.fromhex("00011000") + tcp.link_address(p, "127.0.0.1"), "sender %s" % got["tx"].hex())
            answer = router_peer.build("abs", 64, 0, 1, 15, got["tx"], bytes.fromhex("0101")) + b"pong"
            u.sendto(answer, ("127.0.0.1", 1740))
            back = router_peer.parse(tcp.read_block(s))
            check(back["rx"] == tcp.link_address(p, "127.0.0.1"), "answer receiver %s" % back["rx"].hex())
            check(back["tx"] == bytes.fromhex("2ddf7f0000010101"), "answer sender %s" % back["tx"].hex())
            s.close()
        u.close()
    finally:
        gw.stop()


def test_tcp_client():
    require_udp()
    gw = Gateway(TCP_LOCAL)
    try:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 12000))
        listener.listen(5)
        listener.settimeout(5)
        u = udp_peer()
        to = bytes.fromhex("000110002ee07f000001")
        for payload in (b"first", b"second"):
            u.sendto(router_peer.build("abs", 64, 0, 1, 15, to, bytes.fromhex("0101")) + payload, ("127.0.0.1", 1740))
        conn, _ = listener.accept()
        gw.wait_for("Connected to address <ipaddress>127.0.0.1</ipaddress>, port <port>12000</port>")
        for payload in (b"first", b"second"):
            d = tcp.read_block(conn)
            check(d is not None and d.endswith(payload), "block %r missing" % payload, gw.lines())
        conn.close()
        listener.close()
        u.close()
    finally:
        gw.stop()


if __name__ == "__main__":
    if LISTING:
        print("\n".join(sorted(n[len("test_"):] for n in list(globals()) if n.startswith("test_"))))
        sys.exit(0)
    if os.environ.get("BLKDRV_TCP_NAMESPACE"):
        globals()["test_" + TEST]()
        print("ok")
        sys.exit(0)
    if TEST in ("tcp_to_udp", "tcp_client"):
        require_udp()
    namespace = Namespace()
    try:
        status = namespace.run_inside()
    finally:
        namespace.close()
    sys.exit(status)
