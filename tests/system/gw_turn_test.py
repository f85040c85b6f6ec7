#!/usr/bin/python3
"""Connections of the real gateway change hands in turn, driven by the independent peer
tests/peers/gw_protocol_peer.py: 72 addresses that each keep an open pending to a silent node and send
a keep-alive every 0.1 s keep no tool from the reply to its 3 s resolve (its place is kept for a
tenure and past it for the answer it then waits for; keep-alives and later requests buy the attackers
nothing); under a flood of newcomers the tool sockets of the gateway, open or still closing, stay
within MaxConnections + 32 at every sample. Every test runs in a network namespace of its own (tools
on loopback addresses); tests skip (exit 77) without unshare or ip.

Usage: gw_turn_test.py <binary> <test name>
"""
import os
import signal
import socket
import struct
import sys
import threading
import time

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])

import namespace_gateway as gw  # noqa: E402
check = gw.check
gp = gw.peer("gw_protocol_peer")

BASE = (";linux\n[SysMem]\nLinux.Memlock=0\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\n"
        "CmpGwCommDrvTcp.Filter=0xFFFFFFFF\nCmpGateway.Filter=0xFFFFFFFF\n")


def udp(index, port):
    """A gateway's UDP block driver on loopback (its node address follows the port index) and its tool port."""
    return ("[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\nitf.0.portindex=%d\n"
            "[CmpGwCommDrvTcp]\nListenPort=%d\n" % (index, port))


def own_address(c, rid):
    r = c.call(0x101, 5, rid, bytes.fromhex("00020000") + bytes(8) + (0).to_bytes(4, "little"))
    return gp.parse_resolve_reply(r.data, (2, 0))[0]["address"]


def tool_sockets(pid):
    """The TCP sockets the gateway process holds (open descriptors naming a socket)."""
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def test_pending_opens_with_keepalives_keep_no_tool_from_its_reply():
    """72 addresses each hold a tool connection with an open pending to a node that never answers (a
    second gateway, stopped) and a keep-alive every 0.1 s; one that loses its connection comes back at
    once. A tool of a new address, served while it waits in line for a place and then in its place,
    gets the final reply of its 3 s resolve, after its full time, in every try; the attackers' places
    give way in turn."""
    stop = threading.Event()
    counts = {"lost": 0, "opens": 0}
    lock = threading.Lock()

    def attacker(n, silent):
        c, rid, buf = None, 1000, b""
        while not stop.is_set():
            try:
                if c is None:
                    c = gp.Client("127.0.0.1", 1217, source=("127.0.2.%d" % n, 0), timeout=30.0)
                    c.handshake()
                    rid, buf = rid + 1, b""
                    c.send(3, 1, rid, gp.open_channel_data(silent, buffer_size=2000))
                    with lock:
                        counts["opens"] += 1
                c.sock.settimeout(5.0)
                c.send(1, 16, 0)
                c.sock.settimeout(0.0)
                try:
                    data = c.sock.recv(65536)
                    if data == b"":
                        raise EOFError()
                    buf += data
                except (BlockingIOError, socket.timeout):
                    pass
                # an open that ended is sent again at once: the attacker always waits for one
                while len(buf) >= 16:
                    _, kind, _, size = gp.parse_reply_header(buf[:16])
                    if len(buf) < 16 + size:
                        break
                    buf = buf[16 + size:]
                    if kind == gp.FINAL:
                        rid += 1
                        c.sock.settimeout(5.0)
                        c.send(3, 1, rid, gp.open_channel_data(silent, buffer_size=2000))
                        with lock:
                            counts["opens"] += 1
                stop.wait(0.1)
            except (OSError, EOFError, ValueError):
                with lock:
                    counts["lost"] += 1
                if c is not None:
                    c.close()
                c = None
        if c is not None:
            c.close()

    def body(g, silent_gateway):
        probe = gp.Client("127.0.0.1", 1218)
        probe.handshake()
        silent = own_address(probe, 9)
        probe.close()
        os.kill(silent_gateway.proc.pid, signal.SIGSTOP)
        workers = [threading.Thread(target=attacker, args=(n, silent)) for n in range(1, 73)]
        for t in workers:
            t.start()
        tries = []
        try:
            time.sleep(1.0)
            for i in range(3):
                start = time.monotonic()
                tool = gp.Client("127.0.0.1", 1217, source=("127.0.0.%d" % (200 + i), 0), timeout=30.0)
                try:
                    tool.handshake()
                    tool.send(0x101, 1, 77, struct.pack("<II", 0, 3000))
                    while True:
                        r = tool.reply_skipping_keepalives(40.0)
                        if r.request_id == 77 and r.kind == gp.FINAL:
                            break
                    tries.append(("ok" if r.result == 0 else "result %d" % r.result, round(time.monotonic() - start, 1)))
                except (OSError, EOFError, ValueError) as e:
                    tries.append((repr(e), round(time.monotonic() - start, 1)))
                tool.close()
        finally:
            stop.set()
            for t in workers:
                t.join()
        print("tries %r; %r" % (tries, counts))
        check([t[0] for t in tries] == ["ok"] * 3, "the tool's replies: %r (%r)" % (tries, counts), g.lines())
        check(all(t[1] >= 2.9 for t in tries), "every resolve ran its full time: %r" % tries)
        check(counts["lost"] >= 3, "attackers' places gave way: %r" % counts, g.lines())

    gw.enter_namespace("GW_TURN_TEST_NS")
    silent = gw.Gateway(BINARY, BASE + udp(1, 1218), prefix="gateway-gwturn-silent-")
    try:
        g = gw.Gateway(BINARY, BASE + udp(0, 1217) + "TenureMs=2000\n[CmpChannelMgr]\nChannelTimeoutMs=5000\n",
                       prefix="gateway-gwturn-")

        def run(g):
            g.wait_for("Gateway reachable", 10)
            silent.wait_for("Gateway reachable", 10)
            body(g, silent)
        gw.run_with(g, run)
    finally:
        try:
            os.kill(silent.proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
        silent.close()


def test_newcomer_flood_stays_within_the_socket_bound():
    """MaxConnections=8: for 4 s fresh addresses open connections as fast as they can and hold the last
    300 (sending nothing), while tools of other fresh addresses connect, authenticate and hold theirs a
    while. At no sample does the gateway hold more than 8 + 32 tool sockets (open or still closing);
    afterwards a tool is served."""
    stop = threading.Event()
    made = [0, 0]

    def speaking_flood(k):
        held, i = [], 0
        while not stop.is_set():
            i += 1
            try:
                c = gp.Client("127.0.0.1", 1217, source=("127.%d.%d.%d" % (10 + k, i // 250 % 250, 1 + i % 250), 0),
                              timeout=1.0)
                held.append(c)
                c.handshake()
                made[1] += 1
            except (OSError, EOFError, ValueError):
                pass
            if len(held) > 20:
                held.pop(0).close()
        for c in held:
            c.close()

    def body(g):
        time.sleep(0.3)
        baseline = tool_sockets(g.proc.pid)
        threads = [threading.Thread(target=gw.silent_connections, args=(stop, made, 0.001))]
        threads += [threading.Thread(target=speaking_flood, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        most = 0
        end = time.monotonic() + 4.0
        try:
            while time.monotonic() < end:
                most = max(most, tool_sockets(g.proc.pid) - baseline)
                time.sleep(0.002)
        finally:
            stop.set()
            for t in threads:
                t.join()
        print("connections opened %d, authenticated %d, most tool sockets %d" % (made[0], made[1], most))
        check(made[0] >= 1000 and made[1] >= 20, "connections made: %r" % made)
        check(most >= 30, "the flood filled the places and the waiting room: %d" % most)
        check(most <= 8 + 32, "tool sockets at most 40, seen %d" % most, g.lines())
        time.sleep(1.0)
        c = gp.Client("127.0.0.1", 1217, source=("127.0.0.200", 0))
        check(c.handshake() == (2, 0), "a tool is served after the flood", g.lines())
        c.close()

    gw.enter_namespace("GW_TURN_TEST_NS")
    g = gw.Gateway(BINARY, BASE + "[CmpGwCommDrvTcp]\nMaxConnections=8\nTenureMs=1000\n", prefix="gateway-gwturn-")
    gw.run_with(g, lambda g: (g.wait_for("Gateway reachable", 10), body(g)))


if __name__ == "__main__":
    gw.main(globals(), None if LISTING else TEST)
