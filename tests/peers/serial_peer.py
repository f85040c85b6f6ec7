#!/usr/bin/python3
"""The far end of a serial line for the gateway's serial block driver: frames between '#' delimiters
with '#_', '#1', '#2' escapes, data frames with a CRC16 (CRC-16/CCITT, start 0x1D0F, high byte
first), address frames and half-duplex frames. Used on socat pseudo-terminal pairs only."""
import binascii
import os
import time

ESC = 0x23


def crc16(data):
    return binascii.crc_hqx(bytes(data), 0x1D0F)


def escape(content):
    out = bytearray()
    for b in content:
        if b == ESC:
            out += b"#_"
        elif b == 0x11:
            out += b"#1"
        elif b == 0x13:
            out += b"#2"
        else:
            out.append(b)
    return bytes(out)


def frame(start, end, content):
    return b"#" + start + escape(content) + b"#" + end


def data_frame(datagram):
    c = crc16(datagram)
    return frame(b"<", b">", bytes(datagram) + bytes([c >> 8, c & 0xFF]))


def address_frame(*addresses):
    """Two bytes (own address) or four (assigned, own): each followed by the complements."""
    body = bytes(addresses) + bytes((~a) & 0xFF for a in addresses)
    return frame(b"H", b"h", body)


def half_duplex_frame(code, data):
    body = bytes([1, code]) + bytes(data)
    c = crc16(body)
    return frame(b"T", b"t", body + bytes([c >> 8, c & 0xFF]))


class SerialPeer:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.buffer = bytearray()

    def close(self):
        os.close(self.fd)

    def write(self, data):
        view = memoryview(bytes(data))
        deadline = time.monotonic() + 5
        while view and time.monotonic() < deadline:
            try:
                n = os.write(self.fd, view)
                view = view[n:]
            except BlockingIOError:
                time.sleep(0.001)
        if view:
            raise AssertionError("line does not take the bytes")

    def _fill(self, timeout):
        try:
            self.buffer += os.read(self.fd, 4096)
            return True
        except BlockingIOError:
            time.sleep(min(timeout, 0.005))
            return False

    def wait_for(self, wanted, timeout=3.0):
        """Reads until the bytes `wanted` appeared; returns the time it took, or raises."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            i = self.buffer.find(wanted)
            if i >= 0:
                del self.buffer[: i + len(wanted)]
                return time.monotonic() - start
            self._fill(0.01)
        raise AssertionError("not seen within %.1f s: %s; read %s" % (timeout, wanted.hex(" "), self.buffer.hex(" ")))

    def drain(self):
        self.buffer.clear()
        while self._fill(0):
            pass
        self.buffer.clear()
