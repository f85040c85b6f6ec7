#!/usr/bin/python3
"""Peer nodes on a CAN bus for the CAN client block driver, written from the protocol description.

Each node serves object 0x1F50 sub-index 1 as an SDO server (CiA 301: expedited, segmented and
block transfers both ways, block CRC in the shifting variant: crc = 0, per byte crc ^= byte, then
8 times crc = (crc >> 1) ^ 0x1021 if bit 0 else crc >> 1). A download stores the datagram; an
upload hands out the datagram the test offered. Frames are 16-byte raw CAN records (u32 id, u8
length, 3 padding bytes, 8 data bytes) on an inherited datagram socket.

Usage: sdo_server.py FD NODE [NODE...]
Commands on stdin, one per line:
  offer NODE X HEX                 the next upload of NODE returns HEX; NODE notifies x = X
  datagram NODE X SERVICE RX TX HEX
                                   like offer, with a router datagram built by router_peer.py
                                   (absolute addressing; RX and TX address words in hex, "-" none)
  notify NODE X                    notification frame FF 00 00 X 00 00 'Z' '4' from NODE
  permanent NODE                   notification frame FF 00 00 00 00 00 00 00 from NODE
  blocksize N                      block size the nodes grant for block downloads (default 127)
  quit
Lines on stdout:
  ready
  announce NODE                    an announce frame of the block driver's node NODE
  download NODE MODE HEX           a finished download (MODE expedited, segmented or block)
  upload NODE MODE                 a finished upload
  abort NODE CODE                  an abort frame from the client (code in hex)
"""
import os
import select
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import router_peer  # noqa: E402

INDEX, SUB = 0x1F50, 1


def crc_shift(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x1021 if crc & 1 else crc >> 1
    return crc & 0xFFFF


def say(line):
    print(line, flush=True)


class Node:
    def __init__(self, bus, node):
        self.bus, self.node = bus, node
        self.offer = b""
        self.reset()

    def reset(self):
        self.mode = None
        self.buf = bytearray()
        self.size = 0
        self.toggle = 0
        self.seq = 0
        self.pos = 0
        self.blk = 127

    def send(self, data):
        self.bus.send(0x580 + self.node, bytes(data).ljust(8, b"\0"))

    def head(self, cmd):
        return bytes([cmd]) + struct.pack("<HB", INDEX, SUB)

    def abort(self, code):
        self.send(self.head(0x80) + struct.pack("<I", code))
        self.reset()

    def request(self, d):
        c = d[0]
        if c == 0x80:
            say("abort %d %08x" % (self.node, struct.unpack("<I", d[4:8])[0]))
            self.reset()
            return
        if self.mode == "block-down":
            return self.block_segment(d)
        if self.mode == "block-down-end":
            if c & 0xE3 == 0xC1:
                data = bytes(self.buf[:self.size])
                if struct.unpack("<H", d[1:3])[0] != crc_shift(data):
                    return self.abort(0x05040004)
                self.send(bytes([0xA1]))
                say("download %d block %s" % (self.node, data.hex()))
                self.reset()
            return
        if self.mode == "block-up":
            return self.block_up_request(d)
        ccs = c >> 5
        names = struct.unpack("<HB", d[1:4]) == (INDEX, SUB)
        if self.mode is None and ccs in (1, 2, 5, 6) and not names:
            return self.abort(0x06020000)
        if self.mode is None and ccs == 1:
            if c & 2:  # expedited
                n = 4 - ((c >> 2) & 3) if c & 1 else 4
                self.send(self.head(0x60))
                say("download %d expedited %s" % (self.node, d[4:4 + n].hex()))
                self.reset()
                return
            self.size = struct.unpack("<I", d[4:8])[0]
            if self.size > 512:
                return self.abort(0x06070010)
            self.mode, self.toggle, self.buf = "seg-down", 0, bytearray()
            self.send(self.head(0x60))
            return
        if self.mode == "seg-down" and ccs == 0:
            if (c >> 4) & 1 != self.toggle:
                return self.abort(0x05030000)
            n = 7 - ((c >> 1) & 7)
            self.buf += d[1:1 + n]
            self.send(bytes([0x20 | (self.toggle << 4)]))
            self.toggle ^= 1
            if c & 1:
                say("download %d segmented %s" % (self.node, bytes(self.buf).hex()))
                self.reset()
            return
        if self.mode is None and ccs == 6 and c & 1 == 0:
            self.size = struct.unpack("<I", d[4:8])[0]
            if self.size > 512:
                return self.abort(0x06070010)
            self.mode, self.seq, self.buf = "block-down", 0, bytearray()
            self.blk = self.bus.blocksize
            self.send(self.head(0xA4) + bytes([self.blk]))
            return
        if self.mode is None and ccs == 2:
            data = self.offer
            if len(data) <= 4:
                self.send(self.head(0x43 | ((4 - len(data)) << 2)) + data)
                say("upload %d expedited" % self.node)
            else:
                self.mode, self.pos, self.toggle = "seg-up", 0, 0
                self.send(self.head(0x41) + struct.pack("<I", len(data)))
            return
        if self.mode == "seg-up" and ccs == 3:
            if (c >> 4) & 1 != self.toggle:
                return self.abort(0x05030000)
            chunk = self.offer[self.pos:self.pos + 7]
            self.pos += len(chunk)
            last = self.pos >= len(self.offer)
            self.send(bytes([(self.toggle << 4) | ((7 - len(chunk)) << 1) | (1 if last else 0)]) + chunk)
            self.toggle ^= 1
            if last:
                say("upload %d segmented" % self.node)
                self.reset()
            return
        if self.mode is None and ccs == 5 and c & 3 == 0:  # block upload initiate
            blk, pst = d[4], d[5]
            if len(self.offer) <= pst:
                return self.request(bytes([0x40]) + d[1:])
            self.mode, self.pos, self.blk = "block-up", 0, blk
            self.send(self.head(0xC6) + struct.pack("<I", len(self.offer)))
            return
        self.abort(0x05040001)

    def block_segment(self, d):
        c = d[0]
        seq = c & 0x7F
        if seq != self.seq + 1:
            return self.abort(0x05040003)
        self.seq = seq
        self.buf += d[1:8]
        if c & 0x80 or seq == self.blk:
            self.send(bytes([0xA2, seq, self.blk]))
            self.seq = 0
            if c & 0x80:
                self.mode = "block-down-end"

    def up_sub_block(self):
        for seq in range(1, self.blk + 1):
            chunk = self.offer[self.pos:self.pos + 7]
            self.pos += len(chunk)
            last = self.pos >= len(self.offer)
            self.send(bytes([seq | (0x80 if last else 0)]) + chunk)
            self.last_seq = seq
            if last:
                self.done = True
                return
        self.done = False

    def block_up_request(self, d):
        c = d[0]
        if c == 0xA3:
            self.up_sub_block()
        elif c == 0xA2:
            if d[1] != self.last_seq:
                return self.abort(0x05040003)
            self.blk = d[2]
            if self.done:
                n = len(self.offer) % 7 or 7
                self.send(bytes([0xC1 | ((7 - n) << 2)]) + struct.pack("<H", crc_shift(self.offer)))
            else:
                self.up_sub_block()
        elif c == 0xA1:
            say("upload %d block" % self.node)
            self.reset()


class Bus:
    def __init__(self, fd, nodes):
        self.fd = fd
        self.blocksize = 127
        self.nodes = {n: Node(self, n) for n in nodes}

    def send(self, ident, data):
        os.write(self.fd, struct.pack("<IB3x8s", ident, len(data), data))

    def frame(self, raw):
        if len(raw) != 16:
            return
        ident, length, data = struct.unpack("<IB3x8s", raw)
        if ident & 0xE0000000 or length != 8:
            return
        if 0x80 < ident <= 0xFF and data == bytes([0xFE, 0, 0, 0, 0, 0]) + b"Z4":
            say("announce %d" % (ident - 0x80))
        elif 0x600 < ident <= 0x67F and ident - 0x600 in self.nodes:
            self.nodes[ident - 0x600].request(data)

    def command(self, words):
        if words[0] in ("offer", "datagram"):
            node, x = int(words[1]), int(words[2])
            if words[0] == "offer":
                payload = bytes.fromhex(words[3]) if len(words) > 3 else b""
            else:
                service, rx, tx, body = int(words[3]), words[4], words[5], bytes.fromhex(words[6])
                rx = b"" if rx == "-" else bytes.fromhex(rx)
                tx = b"" if tx == "-" else bytes.fromhex(tx)
                payload = router_peer.build("abs", service, 0, 1, 15, rx, tx) + body
            self.nodes[node].offer = payload
            self.notify(node, x)
        elif words[0] == "notify":
            self.notify(int(words[1]), int(words[2]))
        elif words[0] == "permanent":
            self.send(0x80 + int(words[1]), bytes([0xFF, 0, 0, 0, 0, 0, 0, 0]))
        elif words[0] == "blocksize":
            self.blocksize = int(words[1])
        elif words[0] == "quit":
            return False
        return True

    def notify(self, node, x):
        self.send(0x80 + node, bytes([0xFF, 0, 0, x, 0, 0]) + b"Z4")


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    fd = int(argv[0])
    bus = Bus(fd, [int(n) for n in argv[1:]])
    say("ready")
    stdin = sys.stdin.fileno()
    pending = b""
    while True:
        readable, _, _ = select.select([fd, stdin], [], [], 1.0)
        if fd in readable:
            raw = os.read(fd, 64)
            if not raw:
                return 0
            bus.frame(raw)
        if stdin in readable:
            chunk = os.read(stdin, 4096)
            if not chunk:
                return 0
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.decode().split()
                if words and not bus.command(words):
                    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
