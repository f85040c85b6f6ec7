#!/usr/bin/python3
"""A gateway as a gateway client meets it, written from the gateway protocol's description: it
listens on 127.0.0.1 (a free port, printed as "PORT <n>"), serves one client connection and prints
every request it receives as "REQ <group> <subcommand> <request id> <hex data>" (flushed), so that
the test sees what the client put on the wire.

Options:
  --version M.m       the version the gateway answers with (default 2.0)
  --version-result N  result of the version reply (no data when not 0)
  --version-size N    data bytes of the version reply (default 4)
  --auth-result N     result of the authentication reply (default 0)
  --silent            after the handshake: answer nothing, send no keep-alive
  --records CASE      node records of every resolve: good, too_long, unterminated, words16,
                      len84_reversed, reversed_valid (each followed by one good record in the
                      same reply)
  --open-size N       data bytes of the open-channel reply (default 12)
  --huge              answer a send with a header announcing 0x200001 bytes
  --big-first N       answer the first send with N bytes (0x5A each) instead of the reversed request
  --nodelay           send each reply at once, without waiting for the client's acknowledgement of
                      the one before

Requests are answered so: resolve requests with one partial reply carrying the records of the
layout the client's version and the subcommand call for, then a final reply 0; adjust 0; open
channel 7 with a granted buffer of 50000; close 0; send: a progress reply of 8 bytes, one of 12
bytes (done 5, total 9, state 17, scale 0), then the final reply with the service request
reversed; keep-alive: nothing.
"""
import argparse
import socket
import struct
import sys

REQ_MAGIC = 0xB6776A6B
REP_MAGIC = 0xB3EFEF04
FINAL, PARTIAL, PROGRESS = 1, 2, 3


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_request(conn):
    magic, group, sub, rid, size = struct.unpack("<IHHII", read_exact(conn, 16))
    if magic != REQ_MAGIC:
        raise ValueError("bad request magic %08x" % magic)
    return group, sub, rid, read_exact(conn, size) if size else b""


def reply(conn, rid, rtype, result=0, data=b"", size=None):
    conn.sendall(struct.pack("<IIHHI", REP_MAGIC, rid, rtype, result & 0xFFFF, len(data) if size is None else size) + data)


def wide(text):
    return text.encode("utf-16-le") + b"\0\0"


def words(ws, count=None):
    """u16 count and 15 words, unused 0."""
    n = len(ws) if count is None else count
    return struct.pack("<H", n) + struct.pack("<15H", *(list(ws) + [0] * (15 - len(ws))))


NODE = ("plc-a", "device-a", "maker-a", "SN-1", b"\x01\x02\x03")


def record_0_5(node=NODE, addr=(0x0201,), parent=(), word_count=None):
    name, dev = node[0], node[1]
    body = struct.pack("<I", 0x11) + words(addr, word_count) + words(parent) + struct.pack("<III", 0x1234, len(name), len(dev))
    body += wide(name) + wide(dev)
    return struct.pack("<I", 4 + len(body)) + body


def record_1_0(node=NODE, addr=(0x0201,), parent=(), word_count=None, extra=0):
    name, dev, vendor = node[0], node[1], node[2]
    body = struct.pack("<I", 0x11) + words(addr, word_count) + words(parent)
    body += struct.pack("<IIIIII", 0x1000, 0x1234, 0x03050000, len(name), len(dev), len(vendor))
    body += wide(name) + wide(dev) + wide(vendor) + b"\0" * extra
    return struct.pack("<I", 4 + len(body)) + body


def record_2_0(node=NODE, addr=(0x0201,), parent=(0x0100,), word_count=None):
    name, dev, vendor, serial, add = node
    body = struct.pack("<I", 0x11) + words(addr, word_count) + words(parent)
    body += struct.pack("<IIIIII", 0x1000, 0x1234, 0x03050000, len(name), len(dev), len(vendor))
    body += struct.pack("<IIIBBHHH", len(serial), len(add), 0xA5A5, 7, 0, 0x42, 2, 0x0400)
    body += wide(name) + wide(dev) + wide(vendor) + serial.encode() + b"\0" + add
    return struct.pack("<I", 4 + len(body)) + body


def layout(version, sub):
    """The node record a client of this version gets for the subcommand."""
    if version >= (2, 0):
        return record_2_0
    if sub == 2:
        return record_0_5
    if sub == 1 and version < (1, 0):
        return record_0_5
    return record_1_0


def corrupt(make, case):
    rec = bytearray(make())
    if case == "too_long":
        rec = bytearray(make(extra=1)) if make is record_1_0 else rec + b"\0"
        struct.pack_into("<I", rec, 0, len(rec))
    elif case == "unterminated":
        fixed = {record_0_5: 84, record_1_0: 96, record_2_0: 116}[make]
        name_len = len(NODE[0])
        struct.pack_into("<H", rec, fixed + 2 * name_len, ord("x"))
    elif case == "words16":
        rec = bytearray(make(word_count=16))
    elif case == "len84_reversed":
        struct.pack_into(">I", rec, 0, 84)
    elif case == "reversed_valid":
        struct.pack_into(">I", rec, 0, len(rec))
    return bytes(rec)


def resolve_reply(version, sub, case):
    make = layout(version, sub)
    recs = [make()] if case == "good" else [corrupt(make, case), make()]
    return struct.pack("<I", len(recs)) + b"".join(recs)


def serve(conn, args, out):
    vmaj, vmin = (int(x) for x in args.version.split("."))
    group, sub, rid, data = read_request(conn)
    out("REQ %d %d %d %s" % (group, sub, rid, data.hex()))
    if args.version_result:
        reply(conn, rid, FINAL, args.version_result)
        return
    vdata = struct.pack("<HH", vmaj, vmin)
    vdata = (vdata + b"\0" * 8)[:args.version_size]
    reply(conn, rid, FINAL, 0, vdata)
    group, sub, rid, data = read_request(conn)
    out("REQ %d %d %d %s" % (group, sub, rid, data.hex()))
    reply(conn, rid, FINAL, args.auth_result)
    while True:
        group, sub, rid, data = read_request(conn)
        out("REQ %d %d %d %s" % (group, sub, rid, data.hex()))
        if args.silent or (group, sub) == (1, 16):
            continue
        if group == 0x101 and sub in (1, 2, 3, 5):
            reply(conn, rid, PARTIAL, 0, resolve_reply((vmaj, vmin), sub, args.records))
            reply(conn, rid, FINAL, 0)
        elif group == 0x101 and sub == 6:
            reply(conn, rid, FINAL, 0)
        elif (group, sub) == (3, 1):
            reply(conn, rid, FINAL, 0, struct.pack("<IIBBH", 7, 50000, 0, 0, 0)[:args.open_size])
        elif (group, sub) == (3, 2):
            reply(conn, rid, FINAL, 0)
        elif (group, sub) == (3, 3):
            if args.huge:
                reply(conn, rid, FINAL, 0, b"", size=0x200001)
                continue
            if args.big_first:
                reply(conn, rid, FINAL, 0, b"\x5a" * args.big_first)
                args.big_first = 0
                continue
            channel, length = struct.unpack_from("<II", data)
            reply(conn, rid, PROGRESS, 0, struct.pack("<II", 1, 2))
            reply(conn, rid, PROGRESS, 0, struct.pack("<IIHBB", 5, 9, 17, 0, 0))
            reply(conn, rid, FINAL, 0, data[8:8 + length][::-1])
        else:
            reply(conn, rid, FINAL, 452)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--version", default="2.0")
    p.add_argument("--version-result", type=int, default=0)
    p.add_argument("--version-size", type=int, default=4)
    p.add_argument("--auth-result", type=int, default=0)
    p.add_argument("--silent", action="store_true")
    p.add_argument("--records", default="good")
    p.add_argument("--open-size", type=int, default=12)
    p.add_argument("--huge", action="store_true")
    p.add_argument("--big-first", type=int, default=0)
    p.add_argument("--nodelay", action="store_true")
    args = p.parse_args()

    def out(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(30)
    out("PORT %d" % srv.getsockname()[1])
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        return
    conn.settimeout(60)
    if args.nodelay:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        serve(conn, args, out)
        while conn.recv(4096):
            pass
    except (EOFError, ConnectionError, socket.timeout, ValueError):
        pass
    out("CLOSED")


if __name__ == "__main__":
    main()
