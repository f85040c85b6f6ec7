#!/usr/bin/python3
"""TCP framing of router datagrams, written from the format description: each datagram travels as
one block, the bytes 00 01 17 E8 (magic 0xE8170100, u32 little-endian), the u32 little-endian
length of the whole block including these 8 bytes (9..520), then the datagram. A TCP link address
is the port (big-endian) followed by the IPv4 address (big-endian), 6 bytes.

Used as a module by the system tests and the benchmark peers:
  frame(datagram)            -> the block bytes
  read_block(sock, timeout)  -> the datagram of the next block, None when the stream ended; raises
                                FramingError for a bad magic or length
  link_address(port, ip)     -> the 6-byte link address
"""
import socket
import struct
import time

MAGIC = 0xE8170100
HEADER = 8
MAX_BLOCK = 520


class FramingError(Exception):
    pass


def frame(datagram, magic=MAGIC, length=None):
    if length is None:
        length = len(datagram) + HEADER
    return struct.pack("<II", magic, length) + datagram


def link_address(port, ip):
    return struct.pack(">H", port) + socket.inet_aton(ip)


def _read_exact(sock, n, deadline):
    out = b""
    while len(out) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no complete block")
        sock.settimeout(left)
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def read_block(sock, timeout=5.0):
    deadline = time.monotonic() + timeout
    head = _read_exact(sock, HEADER, deadline)
    if head is None:
        return None
    magic, length = struct.unpack("<II", head)
    if magic != MAGIC:
        raise FramingError("magic 0x%08X" % magic)
    if not HEADER < length <= MAX_BLOCK:
        raise FramingError("length %d" % length)
    return _read_exact(sock, length - HEADER, deadline)


if __name__ == "__main__":
    # Self-check of the framing against the documented example block.
    d = bytes(24)
    assert frame(d)[:8] == bytes.fromhex("00011 7E8 20000000".replace(" ", "")), frame(d)[:8].hex()
    assert link_address(11743, "127.0.0.1") == bytes.fromhex("2ddf7f000001")
    print("ok")
