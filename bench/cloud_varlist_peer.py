#!/usr/bin/python3
"""Server side of the cloud variable-list benchmark (bench/cloud_varlists.cpp).

"cloud_varlist_peer.py <dir>" makes the certificates, Gateway.cfg and a symbol file of 10,000 INT
variables of a gateway in <dir>, listens as the cloud peer of tests/peers/cloud_peer.py and as a
python3-websockets echo server (TLS 1.2), prints "READY" and then answers commands on standard input,
one line each:
  wait          accept the link, handshake, create a session, add and connect a simulated controller,
                define list 1 (10,000 variables, in four parts) and list 2 (1,000 variables, rate 100 ms)
                -> "OK"
  read <n>      n reads of list 1: request to last response at the peer
  change <n>    n writes of all 1,000 variables of list 2: write request to the change notification
                that holds the last of them
  base <n>      n python3-websockets echo round trips of as many bytes as one read of list 1 brought
Each measurement answers "RESULT <seconds> <p50 us> <p99 us>"; "quit" ends the process.
"""
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cloud_session_peer as S  # noqa: E402  (also sets up the test modules' paths)
from cloud_peer import packet, tag as raw_tag  # noqa: E402

READ_VARS = 10000
CHANGE_VARS = 1000
INT = 4  # the type code of an INT variable
INT_SIZE = 2


def tag(tag_id, content):
    return raw_tag(tag_id, content + b"\0" * ((-len(content)) % 4))


def text(t):
    data = t.encode()
    return struct.pack("<H", len(data) + 1) + data + b"\0"


def entries(names):
    return b"".join(struct.pack("<II", INT, INT_SIZE) + text(n) for n in names)


def symbol_file(n):
    nodes = "".join('<Node name="v%d" type="T_INT" access="ReadWrite" />\n' % i for i in range(n))
    return ('<?xml version="1.0" encoding="utf-8"?>\n<Symbolconfiguration xmlns="">\n<NodeList>\n' + nodes +
            '</NodeList>\n<TypeList>\n<TypeSimple name="T_INT" typeclass="Int" iecname="INT" size="2" swapsize="2" />\n'
            '</TypeList>\n</Symbolconfiguration>\n')


def count_values(c):
    """Number of values in the content of a tag 70: each a 9-byte head (time stamp, valid flag, size)
    and its bytes, then up to 3 fill bytes. Values of the benchmark's INT size are counted by whole
    slices; any other content is walked value by value."""
    step = 9 + INT_SIZE
    n, rest = divmod(len(c), step)
    if rest < 4 and c[len(c) - rest:] == b"\0" * rest and all(
            c[5 + k::step][:n] == (bytes([INT_SIZE]) if k == 0 else b"\0") * n for k in range(4)):
        return n
    n = 0
    pos = 0
    while pos + 9 <= len(c):
        size = struct.unpack_from("<I", c, pos + 5)[0]
        if pos + 9 + size > len(c) or (size == 0 and c[pos:pos + 9] == b"\0" * 9):
            break
        n += 1
        pos += 9 + size
    return n


def values_in(p):
    """Number of values in the tags 70 of a value packet."""
    return sum(count_values(c) for t, c in p.tags() if t == 70)


class Peer(S.Peer):
    def __init__(self, d):
        os.makedirs(os.path.join(d, "symbols"), exist_ok=True)
        with open(os.path.join(d, "symbols", "plant.xml"), "w") as f:
            f.write(symbol_file(READ_VARS))
        super().__init__(d)
        self.read_bytes = 0
        self.round = 0

    def ask(self, group, service, body):
        rid = self.send(group, service, body)
        while True:
            p = self._next()
            if p.kind == 2 and p.request == rid:
                if p.result != 0:
                    raise AssertionError("group %d service %d refused: %d" % (group, service, p.result))
                return p

    def send(self, group, service, body):
        self.request += 1
        self.conn.send_packet(packet(group, service, kind=0, body=body, session=self.s.sid, message=self.s.message,
                                     ack=0xFFFFFFFF, request=self.request))
        self.s.message += 1
        return self.request

    def prepare(self):
        self.wait()
        self.s = self.create()
        plc = (tag(4, struct.pack("<Q", 1)) + tag(5, struct.pack("<5I", 6, 5000, 3, 0, 20000)) +
               tag(6, text("SymbolFilePath") + struct.pack("<I", 4) + text("symbols/")) +
               tag(6, text("Project") + struct.pack("<I", 4) + text("plant.xml")))
        self.ask(5, 2, plc)
        self.ask(5, 4, tag(4, struct.pack("<Q", 1)))
        names = ["v%d" % i for i in range(READ_VARS)]
        # defined in parts that fit the gateway's message size: the first part with the rate, then appends
        step = 2500
        self.list1 = self.ask(6, 1, tag(4, struct.pack("<Q", 1)) + tag(64, struct.pack("<Q", 1)) + tag(65, struct.pack("<I", 1000)) +
                              tag(67, struct.pack("<I", step)) + tag(68, entries(names[:step]))).request
        for first in range(step, READ_VARS, step):
            self.ask(6, 1, tag(4, struct.pack("<Q", 1)) + tag(64, struct.pack("<Q", 1)) + tag(67, struct.pack("<I", step)) +
                     tag(68, entries(names[first:first + step])))
        self.list2 = self.ask(6, 1, tag(4, struct.pack("<Q", 1)) + tag(64, struct.pack("<Q", 2)) + tag(65, struct.pack("<I", 100)) +
                              tag(67, struct.pack("<I", CHANGE_VARS)) + tag(68, entries(names[:CHANGE_VARS]))).request
        time.sleep(1.5)  # first reads and their notifications
        self.drain()

    def drain(self):
        while True:
            try:
                self.conn.recv_packet(timeout=0.3)
            except TimeoutError:
                return

    def read(self, n):
        times = []
        t0 = time.perf_counter()
        for _ in range(n):
            t = time.perf_counter()
            self.send(6, 3, tag(4, struct.pack("<Q", 1)) + tag(64, struct.pack("<Q", 1)))
            got, size = 0, 0
            while got < READ_VARS:
                p = self._next()
                if p.kind == 2 and p.service == 3 and p.request == self.list1:
                    if p.result != 0:
                        raise AssertionError("read refused: %d" % p.result)
                    got += values_in(p)
                    size += len(p.raw)
            times.append(time.perf_counter() - t)
            self.read_bytes = size
        return time.perf_counter() - t0, times

    def change(self, n):
        names = ["v%d" % i for i in range(CHANGE_VARS)]
        times = []
        t0 = time.perf_counter()
        for _ in range(n):
            self.round += 1
            value = struct.pack("<h", self.round % 30000 + 1)
            body = (tag(4, struct.pack("<Q", 1)) + tag(67, struct.pack("<I", CHANGE_VARS)) + tag(68, entries(names)) +
                    tag(71, b"".join(struct.pack("<I", 2) + value for _ in names)))
            t = time.perf_counter()
            rid = self.send(6, 4, body)
            got = 0
            while got < CHANGE_VARS:
                p = self._next()
                if p.kind == 2 and p.request == rid and p.result != 0:
                    raise AssertionError("write refused: %d" % p.result)
                if p.kind == 1 and p.service == 1 and p.request == self.list2:
                    got += values_in(p)
            times.append(time.perf_counter() - t)
        return time.perf_counter() - t0, times

    def base_bytes(self, n):
        S.DATA = bytes(i & 0xFF for i in range(max(1, self.read_bytes)))
        return self.base(n)


def main():
    peer = Peer(sys.argv[3])
    print("READY", flush=True)
    S.command_loop(peer.prepare, {
        "read": lambda w: peer.read(int(w[0])),
        "change": lambda w: peer.change(int(w[0])),
        "base": lambda w: peer.base_bytes(int(w[0])),
    })
    peer.cloud.stop()


if __name__ == "__main__":
    main()
