#!/usr/bin/python3
"""Independent checksums of the controller protocol, from the standard library only.

CRC16: polynomial 0x1021, most significant bit first. The system's direct form starts at 0xFFFF
and finishes by shifting in two zero bytes; that equals the table-less form binascii.crc_hqx
started at 0x1D0F (CRC-16/SPI-FUJITSU). CRC32: zlib.crc32 (ISO-HDLC).

Usage: crc_peer.py DIR
  For every file DIR/<name>.bin prints "<name> <crc16 hex> <crc32 hex>", sorted by name.
"""
import binascii
import os
import sys
import zlib


def main():
    d = sys.argv[1]
    for name in sorted(os.listdir(d)):
        if not name.endswith(".bin"):
            continue
        with open(os.path.join(d, name), "rb") as f:
            data = f.read()
        print("%s %04x %08x" % (name[:-4], binascii.crc_hqx(data, 0x1D0F), zlib.crc32(data) & 0xFFFFFFFF))


if __name__ == "__main__":
    main()
