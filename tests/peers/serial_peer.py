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


def unescape_frames(data):
    """Splits bytes read from the line into frames: a list of (start character, content bytes) for
    every complete frame, and the bytes after the last complete frame (kept for the next read).
    A '#' start character inside a frame starts it again; bytes outside frames are skipped."""
    frames = []
    current = None
    kind = None
    i = 0
    last_end = 0
    while i < len(data):
        b = data[i]
        if b != ESC:
            if current is not None:
                current.append(b)
            i += 1
            continue
        if i + 1 >= len(data):
            break
        c = data[i + 1]
        i += 2
        if c in b"<HT":
            current, kind = bytearray(), chr(c)
        elif c in b">ht":
            if current is not None:
                frames.append((kind, bytes(current)))
            current = None
            last_end = i
        elif current is not None and c in b"_12":
            current.append({ord("_"): ESC, ord("1"): 0x11, ord("2"): 0x13}[c])
        else:
            current = None
    return frames, bytes(data[last_end:])


def check_crc(content):
    """The datagram (or half-duplex body) of a frame whose CRC16 is good, else None."""
    if len(content) < 3 or crc16(content) != 0:
        return None
    return content[:-2]


class SerialPeer:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.buffer = bytearray()
        self.pending = []  # frames decoded but not yet looked at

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

    def wait_for_each(self, wanted, timeout=3.0):
        """Reads until each of the byte strings `wanted` appeared, in any order (they may come from
        different tasks); drops what was read up to the last of them."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            found = [self.buffer.find(w) for w in wanted]
            if all(i >= 0 for i in found):
                end = max(i + len(w) for i, w in zip(found, wanted))
                del self.buffer[:end]
                return time.monotonic() - start
            self._fill(0.01)
        raise AssertionError("not all seen within %.1f s: %s; read %s"
                             % (timeout, ", ".join(w.hex(" ") for w in wanted), self.buffer.hex(" ")))

    def read_frames(self, timeout, want):
        """Reads until want(kind, content) is true for a frame; returns that frame, or raises.
        Frames read before it are dropped."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            frames, rest = unescape_frames(self.buffer)
            self.buffer = bytearray(rest)
            self.pending.extend(frames)
            while self.pending:
                kind, content = self.pending.pop(0)
                if want(kind, content):
                    return kind, content
            self._fill(0.01)
        raise AssertionError("no such frame within %.1f s; left %s" % (timeout, self.buffer.hex(" ")))

    def drain(self):
        self.pending.clear()
        self.buffer.clear()
        while self._fill(0):
            pass
        self.buffer.clear()
