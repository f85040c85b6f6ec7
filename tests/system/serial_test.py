#!/usr/bin/python3
"""Drives the real gateway's serial block driver through a socat pseudo-terminal pair, with
tests/peers/serial_peer.py at the far end: opening and the announcement, the router's address
request and a parent's notification, auto addressing, and reopening after the line went away.

Usage: serial_test.py <binary> <test name>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import serial_peer  # noqa: E402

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
                    "[CmpBlkDrvCom]\n%s\n" % (d, com_settings))
        self.out_name = os.path.join(d, "out.txt")
        with open(self.out_name, "w") as out:
            self.proc = subprocess.Popen([BINARY], cwd=d, stdout=out, stderr=subprocess.STDOUT)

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
        if gw is not None and gw.proc.poll() is None:
            gw.proc.kill()
            gw.proc.wait()
        line.stop()
        shutil.rmtree(d)


def test_opened(gw, line, peer):
    gw.wait_line("Successfully opened COM interface (<com>1</com>)")
    peer.wait_for(ANNOUNCE, 3)
    peer.wait_for(ADDRESS_REQUEST, 3)
    # Repeated every 5000 ms.
    peer.drain()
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
    peer.wait_for(ANNOUNCE, 7)
    peer.close()


if __name__ == "__main__":
    if sys.argv[1] == "--list":
        print("\n".join(n[5:] for n in sorted(globals()) if n.startswith("test_")))
        sys.exit(0)
    if shutil.which("socat") is None:
        print("socat missing: skipped")
        sys.exit(77)
    run(globals()["test_" + TEST])
    print("ok")
