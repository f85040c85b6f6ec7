#!/usr/bin/python3
"""Drives the real gateway's serial block driver through a socat pseudo-terminal pair, with
tests/peers/serial_peer.py at the far end: opening and the announcement, the router's address
request and a parent's notification, auto addressing, half-duplex negotiation and the token, a
channel opened over the line, and reopening after the line went away.

Usage: serial_test.py <binary> <test name>
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import serial_peer  # noqa: E402
import l4_peer  # noqa: E402
from keep_scheduling import command  # noqa: E402
import process_check  # noqa: E402

BINARY, TEST = (os.path.abspath(sys.argv[1]), sys.argv[2]) if len(sys.argv) > 2 else (None, None)
READY = "Pelmora Control ready"
TIMEOUT = 20.0


def check(condition, message, text=""):
    if not condition:
        raise AssertionError(message + ("\n--- output ---\n" + text if text else ""))


class Line:
    """A socat pair: <dir>/gw for the gateway, <dir>/peer for the test."""

    def __init__(self, d):
        self.d = d
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["socat", "pty,raw,echo=0,link=%s/gw" % self.d, "pty,raw,echo=0,link=%s/peer" % self.d],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while not (os.path.exists(self.d + "/gw") and os.path.exists(self.d + "/peer")):
            check(time.monotonic() < deadline, "socat made no pair")
            time.sleep(0.01)
        return serial_peer.SerialPeer(self.d + "/peer")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


class Gateway:
    def __init__(self, d, com_settings):
        self.d = d
        with open(os.path.join(d, "Gateway.cfg"), "w") as f:
            f.write(";linux\n[SysMem]\nLinux.Memlock=0\n[SysCom]\nLinux.Devicefile.1=%s/gw\n"
                    "[CmpBlkDrvUdp]\nMaxInterfaces=0\n[CmpBlkDrvTcp]\nEnableClient=0\n"
                    "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0x7FFFFFFF\n"
                    "[CmpBlkDrvCom]\n%s\n" % (d, com_settings))
        self.out_name = os.path.join(d, "out.txt")
        with open(self.out_name, "w") as out:
            self.proc = subprocess.Popen(command(BINARY), cwd=d, stdout=out, stderr=subprocess.STDOUT)

    def text(self):
        return open(self.out_name, errors="replace").read()

    def wait_line(self, line, count=1, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while self.text().count(line) < count:
            check(self.proc.poll() is None, "gateway ended early", self.text())
            check(time.monotonic() < deadline, "no line: " + line, self.text())
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("gateway did not stop\n" + self.text())
            check(status == 0, "exit status %d" % status, self.text())


ANNOUNCE = bytes.fromhex("23 48 01 FE 23 68")
ADDRESS_REQUEST = bytes.fromhex("23 3C C5 0B 40 01 00 10 00 00 6A DB 23 3E")


def notification():
    n = bytearray(42)
    n[0:4] = bytes([1, 1, 4, 1])
    n[5] = 0x01
    n[34] = 0x20
    n[38] = 4
    n[39] = 12
    return bytes.fromhex("C5 0B 40 02 00 10 00 01") + bytes(n)


def run(body, com_settings="Com.0.Port=1"):
    d = tempfile.mkdtemp(prefix="gateway-serial-")
    line = Line(d)
    gw = None
    try:
        peer = line.start()
        gw = Gateway(d, com_settings)
        gw.wait_line(READY)
        body(gw, line, peer)
        gw.stop()
    finally:
        sent = ()
        if gw is not None and gw.proc.poll() is None:
            sent = (signal.SIGKILL,)
            gw.proc.kill()
            gw.proc.wait()
        line.stop()
        lines = gw.text().splitlines() if gw is not None else []
        shutil.rmtree(d)
        if gw is not None:
            process_check.check_ended(lines, gw.proc.returncode, sent, "gateway")


def test_opened(gw, line, peer):
    gw.wait_line("Successfully opened COM interface (<com>1</com>)")
    # the announcement and the router's address request come from different tasks, in either order
    peer.wait_for_each((ANNOUNCE, ADDRESS_REQUEST), 3)
    # Repeated every 5000 ms: measured between two announcements both seen as they arrive, so a
    # slow start of this script does not shorten the gap.
    peer.drain()
    peer.wait_for(ANNOUNCE, 7)
    took = peer.wait_for(ANNOUNCE, 7)
    check(took > 3.5, "announcement after %.1f s" % took)


def test_notification(gw, line, peer):
    peer.wait_for(ANNOUNCE, 3)
    peer.write(serial_peer.data_frame(notification()))
    gw.wait_line("Setting router <instance>0</instance> address to <address>(0001:2000)</address>", timeout=5)


def test_auto_addressing(gw, line, peer):
    peer.wait_for(ANNOUNCE, 3)
    peer.write(serial_peer.address_frame(5))
    gw.wait_line("Reregister port <com>1</com>, local address: 0x01", timeout=5)
    peer.wait_for(bytes.fromhex("23 48 05 01 FA FE 23 68"), 3)


def test_reopen(gw, line, peer):
    gw.wait_line("Successfully opened COM interface (<com>1</com>)")
    peer.wait_for(ANNOUNCE, 3)
    peer.close()
    line.stop()
    gw.wait_line("Close port <com>1</com>", timeout=10)
    time.sleep(2)
    peer = line.start()
    gw.wait_line("Successfully opened COM interface (<com>1</com>)", count=2, timeout=10)
    gw.wait_line("Network interface <interface>COM<1></interface> at router <instance>0</instance> registered", count=2,
                 timeout=5)
    peer.wait_for(ANNOUNCE, 7)
    peer.close()


def datagram_of(kind, content):
    if kind != "<":
        return None
    return serial_peer.check_crc(content)


def test_open_channel(gw, line, peer):
    """A framed open request of the peer (node 00 01 on the line) gets a framed open reply."""
    peer.wait_for(ANNOUNCE, 3)
    request = struct.pack("<BBHIIIBBH", 0xC3, 0, 0x0102, 0, 0x4711, 20000, 4, 0, 0)
    datagram = l4_peer.router_datagram(bytes.fromhex("0000"), bytes.fromhex("0001"), l4_peer.meta(request))
    peer.write(serial_peer.data_frame(datagram))

    def open_reply(kind, content):
        d = datagram_of(kind, content)
        if d is None:
            return False
        parsed = l4_peer.parse_router(d)
        return parsed is not None and parsed[0] == l4_peer.SERVICE and parsed[3][:1] == b"\x83"

    _, content = peer.read_frames(5, open_reply)
    service, rx, tx, payload = l4_peer.parse_router(content[:-2])
    check(rx == bytes.fromhex("0001") and tx == bytes.fromhex("0000"), "reply addressed %s from %s" % (rx.hex(), tx.hex()))
    reply = l4_peer.ChannelClient.parse_reply(payload)
    check(reply["crc_ok"], "open reply CRC: %s" % payload.hex(" "))
    check(reply["request_id"] == 0x4711 and reply["result"] == 0, "open reply %r" % reply, gw.text())
    check(reply["channel"] != 0 and 0 < reply["granted"] <= 20000, "open reply %r" % reply)


def test_half_duplex(gw, line, peer):
    """The gateway negotiates (1, 0x81, 2, 0x82) and then passes the token (3, 0x83); the router's
    datagrams go out only while the gateway holds the token."""
    gw.wait_line("Instance <com>1</com> using half duplex extension, local address: 0x01")

    def hd(code):
        return lambda kind, content: kind == "T" and serial_peer.check_crc(content) is not None and content[:2] == bytes([1, code])

    # Nothing but half-duplex frames while the two sides negotiate: the router's datagrams wait.
    seen = []

    def watching(match):
        def pred(kind, content):
            seen.append(kind)
            return match(kind, content)
        return pred

    _, req = peer.read_frames(5, watching(hd(1)))
    identity = req[2:-2]
    check(len(identity) == 30, "identity of %d bytes" % len(identity))
    peer.write(serial_peer.half_duplex_frame(0x81, identity))
    _, confirm = peer.read_frames(3, watching(hd(2)))
    body = confirm[2:-2]
    check(len(body) == 3 and body[2] == 1, "confirmation %s" % confirm.hex(" "))
    check("<" not in seen, "a datagram during the negotiation: %r" % seen)
    random = body[:2]
    peer.write(serial_peer.half_duplex_frame(0x82, random + bytes([2])))
    # The confirmation gives the gateway the token: it may send its address request at once, or
    # pass the token first and send the request on its next turn.
    requests = []

    def token_or_data(kind, content):
        if kind == "<":
            requests.append(content)
        return kind == "T" and content[:2] == bytes([1, 3])

    _, token = peer.read_frames(3, token_or_data)
    check(token[2:4] == random, "token %s" % token.hex(" "))
    for turn in range(3):
        peer.write(serial_peer.half_duplex_frame(0x83, random))
        _, token = peer.read_frames(4, token_or_data)
        check(token[2:4] == random, "token %s" % token.hex(" "))
    check(requests, "no datagram while the gateway held the token")
    check(serial_peer.check_crc(requests[0])[:4] == bytes.fromhex("C50B4001"), "address request %s" % requests[0].hex(" "))


if __name__ == "__main__":
    if sys.argv[1] == "--list":
        print("\n".join(n[5:] for n in sorted(globals()) if n.startswith("test_")))
        sys.exit(0)
    if shutil.which("socat") is None:
        print("socat missing: skipped")
        sys.exit(77)
    settings = {"half_duplex": "Com.0.Port=1\nCom.0.HalfDuplexAutoNegotiate=1"}
    run(globals()["test_" + TEST], settings.get(TEST, "Com.0.Port=1"))
    print("ok")
