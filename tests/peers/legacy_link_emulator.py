#!/usr/bin/python3
"""Controller end of the legacy tools-interface link, written from the frame tables alone.

Framings: level 2 ("l2": 8-byte block header 0xAAAA with checksum, 6-byte control frames 0x5555),
level 2 route ("route": 44-byte header 0xCCCC / 0x6666, no checksum) and level 4 ("l4": 0xBBBB and
a u64 length). It serves TCP (prints "PORT <n>" once listening) or one serial device (a
pseudo-terminal). Every request is answered with its own bytes unless --reply-size asks for a
pattern answer. What it sees is written as JSON lines to --log, one object per event, so that a
test can check the exchange from the peer's side. Faults are switched on by options.
"""
import argparse
import json
import os
import select
import socket
import struct
import sys
import threading
import time

ACK, NAK = 10, 20


class Link:
    """Reads exact counts with a silence limit; False/None when the peer went away or fell silent."""

    def __init__(self, rd, wr, silence):
        self.rd, self.wr, self.silence = rd, wr, silence

    def read(self, n):
        out = b""
        while len(out) < n:
            piece = self.rd(n - len(out), self.silence)
            if not piece:
                return None
            out += piece
        return out

    def write(self, data):
        self.wr(data)


class Services:
    """The controller's services: login key and login, logout, state, project information, file size,
    file read and file write, and variable reads (46) and writes (60) over a memory image of three
    areas whose bytes start as their offset's low byte."""

    def __init__(self, a, e, log):
        self.a, self.e, self.log = a, e, log
        self.private = None
        self.file = open(a.file, "rb").read() if a.file else b""
        self.pos = 0
        self.memory = [bytearray(i & 0xFF for i in range(0x10000)) for _ in range(3)]

    def records(self, req, with_values):
        # the address records of a variable request: (area, offset, size, value bytes)
        (count,) = struct.unpack(self.e + "Q", req[2:10])
        at, out = 10, []
        for _ in range(count):
            area, offset, size = struct.unpack(self.e + "HQQ", req[at:at + 18])
            at += 18
            n = size if size else 1
            out.append((area, offset, size, req[at:at + n] if with_values else b""))
            if with_values:
                at += n
        return out

    def variables(self, req, svc):
        recs = self.records(req, svc == 60)
        self.log({"ev": "vars", "service": svc, "records": len(recs), "len": len(req),
                  "sizes": [r[2] for r in recs], "offsets": [r[1] for r in recs]})
        if svc == 60:
            if self.a.write_status:
                return self.i16(self.a.write_status)
            for area, offset, size, data in recs:
                mem = self.memory[area]
                if size == 0:
                    word, bit = divmod(offset, 16)
                    v = struct.unpack_from("<H", mem, word * 2)[0] & ~(1 << bit)
                    struct.pack_into("<H", mem, word * 2, v | ((data[0] & 1) << bit))
                else:
                    mem[offset:offset + size] = data
            return self.i16(0)[:1] if self.a.write_short else self.i16(0)
        if self.a.read_status:
            return self.i16(self.a.read_status)
        out = self.i16(0) + struct.pack(self.e + "Q", 0x0102030405060708)
        for area, offset, size, _ in recs:
            mem = self.memory[area]
            if size == 0:
                word, bit = divmod(offset, 16)
                out += b"\x01" + bytes([(struct.unpack_from("<H", mem, word * 2)[0] >> bit) & 1])
            else:
                out += b"\x01" + bytes(mem[offset:offset + size])
        return out[:-1] if self.a.read_short else out

    def u16(self, v):
        return struct.pack(self.e + "H", v)

    def i16(self, v):
        return struct.pack(self.e + "h", v)

    def name_of(self, req):
        if self.a.old_layout:
            (f,) = struct.unpack(self.e + "H", req[1:3])
            raw = req[3:3 + f]
        else:
            (f,) = struct.unpack(self.e + "H", req[2:4])
            raw = req[4:4 + f]
        return raw.split(b"\0")[0].decode("latin-1"), f, len(req)

    def answer(self, req):
        svc = req[0]
        if svc == 90:
            return self.key_reply()
        if svc == 1:
            return self.login(req)
        if svc == 2:
            self.log({"ev": "logout"})
            return self.i16(0)
        if svc == 16:
            return self.i16(0) + bytes([self.a.plc_state])
        if svc == 17:
            name = self.a.project_name.encode() + b"\0"
            return self.i16(0) + struct.pack(self.e + "q", self.a.project_id) + name
        if svc == 0x34:
            name, f, n = self.name_of(req)
            self.log({"ev": "file_size", "name": name, "field": f, "len": n, "raw": req.hex()})
            if self.a.size_status:
                return self.i16(self.a.size_status)
            return self.i16(0) + struct.pack(self.e + "Q", len(self.file))
        if svc == 0x31 or svc == 0x32:
            if svc == 0x31:
                name, f, n = self.name_of(req)
                self.log({"ev": "file_read", "service": svc, "name": name, "len": n})
                self.pos = 0
            else:
                self.log({"ev": "file_read", "service": svc, "len": len(req)})
            chunk = self.file[self.pos:self.pos + self.a.chunk]
            self.pos += len(chunk)
            more = 1 if self.pos < len(self.file) else 0
            announced = len(chunk) + self.a.chunk_overstate
            self.log({"ev": "chunk", "more": more, "size": len(chunk)})
            return self.i16(0) + self.u16(more) + self.u16(announced) + chunk
        if (svc == 46 or svc == 60) and req[1] == 0:
            return self.variables(req, svc)
        if svc == 0x2F or svc == 0x30:
            (d,) = struct.unpack(self.e + "H", req[2:4])
            self.log({"ev": "file_write", "service": svc, "full": req[1], "data": d, "len": len(req)})
            return self.i16(0)
        self.log({"ev": "unknown_service", "service": svc})
        return self.i16(-1)

    def key_reply(self):
        self.log({"ev": "key_request"})
        if self.a.key_status:
            return self.i16(self.a.key_status)
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
        from cryptography.hazmat.primitives import serialization
        self.private = X25519PrivateKey.generate()
        pub = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        key = pub[:16] if self.a.key_short else pub
        return self.i16(0) + struct.pack(self.e + "II", 1, 32) + key

    def login(self, req):
        v3, v5, l = struct.unpack(self.e + "QQQ", req[1:25])
        text = req[25:25 + l]
        rest = req[26 + l:]
        ev = {"ev": "login", "len": len(req), "text_len": l, "v3": v3, "v5": v5, "nul": req[25 + l]}
        ok = False
        if text.startswith(b"0x") and len(rest) == 56 + 16:
            from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PublicKey
            from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
            (ivlen,) = struct.unpack(self.e + "I", rest[0:4])
            iv = rest[4:20]
            (publen,) = struct.unpack(self.e + "I", rest[20:24])
            peer = X25519PublicKey.from_public_bytes(rest[24:56])
            secret = self.private.exchange(peer)
            cipher = bytes.fromhex(text[2:].decode())[::-1]
            dec = Cipher(algorithms.AES(secret), modes.CTR(iv)).decryptor()
            plain = dec.update(cipher) + dec.finalize()
            ev.update({"encrypted": True, "ivlen": ivlen, "publen": publen, "tail_zero": rest[56:] == bytes(16)})
            ok = plain == self.a.password.encode() + b"\0"
        else:
            ev.update({"encrypted": False, "tail_zero": rest == bytes(16)})
            ok = text == self.a.password.encode()
        ev["password_ok"] = ok
        self.log(ev)
        return self.i16(1000 if ok else 1001)


class Peer:
    def __init__(self, args, link, log):
        self.a, self.link, self.log = args, link, log
        self.e = ">" if args.big_endian else "<"
        self.requests = 0
        self.services = Services(args, self.e, log)

    def answer_for(self, request):
        if self.a.services:
            return self.services.answer(request)
        if self.a.reply_size is not None:
            return bytes(i & 0xFF for i in range(self.a.reply_size))
        return request

    # ---- level 2 -----------------------------------------------------------------------------
    def checksum(self, head, data):
        return (sum(head[:6]) + head[7] + sum(data)) & 0xFF

    def l2_block(self, block, data, last, corrupt=False):
        head = bytearray(struct.pack(self.e + "HHHBB", 0xAAAA, len(data), block, 0, 1 if last else 0))
        c = self.checksum(head, data)
        head[6] = (c + 1) & 0xFF if corrupt else c
        return bytes(head) + data

    def l2_control(self, typ, block):
        return struct.pack(self.e + "HHH", 0x5555, typ, block)

    def l2_read_control(self):
        raw = self.link.read(6)
        if raw is None:
            return None
        magic, typ, block = struct.unpack(self.e + "HHH", raw)
        self.log({"ev": "ctrl", "magic": magic, "type": typ, "block": block, "t": time.monotonic()})
        return magic, typ, block

    def serve_l2(self):
        request = b""
        attempts = {}
        nak_plan = {}
        for item in filter(None, (self.a.nak_request or "").split(",")):
            b, k = item.split(":")
            nak_plan[int(b)] = int(k)
        while True:
            head = self.link.read(8)
            if head is None:
                return False
            magic, length, block, csum, last = struct.unpack(self.e + "HHHBB", head)
            if magic == 0x5555:
                # Only a turn frame may come here (6 bytes; two of them are already read).
                return False
            data = self.link.read(length) if length else b""
            if data is None:
                return False
            n = attempts.get(block, 0) + 1
            attempts[block] = n
            good = magic == 0xAAAA and self.checksum(head, data) == csum
            self.log({"ev": "req_block", "block": block, "len": length, "last": last, "attempt": n, "good": good})
            if not good or n <= nak_plan.get(block, 0):
                self.link.write(self.l2_control(NAK, block))
                continue
            request += data
            self.link.write(self.l2_control(ACK, block))
            if last:
                break
        turn = self.l2_read_control()
        if turn is None:
            return False
        self.log({"ev": "request", "len": len(request)})
        if self.a.silent:
            time.sleep(self.a.silent)
            return False
        reply = self.answer_for(request)
        bs = self.a.block_size
        chunks = [reply[i:i + bs] for i in range(0, len(reply), bs)] or [b""]
        for i, chunk in enumerate(chunks):
            block = i + 1
            last = i == len(chunks) - 1
            if self.a.short_frame == block:
                self.link.write(b"\x00\x01\x02\x03")
                time.sleep(self.a.short_frame_pause)
                return False
            if self.a.nak_instead_of == block:
                self.link.write(self.l2_control(NAK, block))
                again = self.l2_read_control()
                self.log({"ev": "after_peer_nak", "ctrl": again})
            corrupt = self.a.bad_checksum == block
            while True:
                sent_at = time.monotonic()
                self.link.write(self.l2_block(block, chunk, last, corrupt))
                ctrl = self.l2_read_control()
                if ctrl is None:
                    return False
                if ctrl[1] == NAK and ctrl[2] == block:
                    self.log({"ev": "nak", "block": block, "ms": (time.monotonic() - sent_at) * 1000.0})
                    corrupt = False
                    continue
                if ctrl[1] == ACK and ctrl[2] == block:
                    break
                return False
        self.link.write(self.l2_control(ACK, 0))
        return True

    # ---- level 2 route -----------------------------------------------------------------------
    RFMT = "HHQQQQQ"

    def route_frame(self, magic, block, data, flags, target=0, route=0):
        return struct.pack(self.e + self.RFMT, magic, block, len(data), 0, target, route, flags) + data

    def route_read(self):
        raw = self.link.read(44)
        if raw is None:
            return None
        return struct.unpack(self.e + self.RFMT, raw)

    def serve_route(self):
        request = b""
        target = route = 0
        while True:
            h = self.route_read()
            if h is None:
                return False
            magic, block, length, _, target, route, flags = h
            data = self.link.read(length) if length else b""
            if data is None:
                return False
            self.log({"ev": "req_block", "magic": magic, "block": block, "len": length, "flags": flags, "target": target,
                      "route": route})
            request += data
            if flags & 1:
                break
            self.link.write(self.route_frame(0x6666, block, b"", 4, target, route))
        self.log({"ev": "request", "len": len(request)})
        if self.a.silent:
            time.sleep(self.a.silent)
            return False
        reply = self.answer_for(request)
        bs = self.a.block_size
        chunks = [reply[i:i + bs] for i in range(0, len(reply), bs)] or [b""]
        if self.a.route_empty_last:
            chunks.append(b"")
        if self.a.route_length is not None:
            # a block head announcing more than any answer may hold, then nothing
            head = self.route_frame(0xCCCC, 1, b"", 2, target, route)
            self.link.write(head[:4] + struct.pack(self.e + "Q", self.a.route_length) + head[12:])
            time.sleep(2)
            return False
        for i, chunk in enumerate(chunks):
            block = i + 1
            last = i == len(chunks) - 1
            self.link.write(self.route_frame(0xCCCC, block, chunk, 2 | (1 if last else 0), target, route))
            h = self.route_read()
            if h is None:
                return False
            self.log({"ev": "ctrl", "magic": h[0], "block": h[1], "flags": h[6], "target": h[4], "route": h[5]})
            if h[0] != 0x6666 or h[1] != block or not h[6] & 4:
                return False
        self.link.write(self.route_frame(0x6666, 0, b"", 4, target, route))
        return True

    # ---- level 4 -----------------------------------------------------------------------------
    def serve_l4(self):
        head = self.link.read(10)
        if head is None:
            return False
        magic, length = struct.unpack(self.e + "HQ", head)
        data = self.link.read(length) if length else b""
        if data is None:
            return False
        self.log({"ev": "request", "magic": magic, "len": length})
        if self.a.silent:
            time.sleep(self.a.silent)
            return False
        reply = self.answer_for(data)
        magic_out = self.a.l4_magic if self.a.l4_magic is not None else 0xBBBB
        length_out = self.a.l4_length if self.a.l4_length is not None else len(reply)
        self.link.write(struct.pack(self.e + "HQ", magic_out, length_out) + reply)
        return True

    def serve(self):
        step = {"l2": self.serve_l2, "route": self.serve_route, "l4": self.serve_l4}[self.a.framing]
        while step():
            self.requests += 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--framing", choices=["l2", "route", "l4"], required=True)
    p.add_argument("--serial", help="device file of the peer end of a pseudo-terminal pair")
    p.add_argument("--log", required=True)
    p.add_argument("--big-endian", action="store_true")
    p.add_argument("--block-size", type=int, default=128)
    p.add_argument("--reply-size", type=int)
    p.add_argument("--nak-request", help="block:count,... negative acknowledgements of request blocks")
    p.add_argument("--bad-checksum", type=int, help="reply block sent once with a wrong checksum")
    p.add_argument("--nak-instead-of", type=int, help="reply block replaced once by a negative acknowledgement")
    p.add_argument("--short-frame", type=int, help="reply block replaced by 4 bytes and silence")
    p.add_argument("--short-frame-pause", type=float, default=3.0)
    p.add_argument("--route-empty-last", action="store_true")
    p.add_argument("--route-length", type=lambda s: int(s, 0), help="length announced by the first answer block")
    p.add_argument("--l4-magic", type=lambda s: int(s, 0))
    p.add_argument("--l4-length", type=lambda s: int(s, 0))
    p.add_argument("--silent", type=float, default=0.0, help="seconds to stay silent instead of answering")
    p.add_argument("--silence", type=float, default=5.0, help="seconds of silence that end a read")
    p.add_argument("--lifetime", type=float, default=60.0)
    p.add_argument("--services", action="store_true", help="answer the controller services instead of echoing")
    p.add_argument("--password", default="")
    p.add_argument("--key-status", type=int, default=0)
    p.add_argument("--key-short", action="store_true", help="announce a 32-byte key, send 16 bytes of it")
    p.add_argument("--plc-state", type=int, default=1)
    p.add_argument("--project-id", type=int, default=4711)
    p.add_argument("--project-name", default="line1")
    p.add_argument("--file", help="the file the file services serve")
    p.add_argument("--chunk", type=int, default=1000)
    p.add_argument("--chunk-overstate", type=int, default=0, help="bytes a chunk announces beyond what it holds")
    p.add_argument("--size-status", type=int, default=0)
    p.add_argument("--old-layout", action="store_true")
    p.add_argument("--read-status", type=int, default=0, help="status of every variable read reply")
    p.add_argument("--read-short", action="store_true", help="variable read replies lack their last byte")
    p.add_argument("--write-status", type=int, default=0, help="status of every variable write reply")
    p.add_argument("--write-short", action="store_true", help="variable write replies of one byte")
    a = p.parse_args()

    lock = threading.Lock()
    logf = open(a.log, "a", buffering=1)

    def log(obj):
        with lock:
            logf.write(json.dumps(obj) + "\n")

    threading.Timer(a.lifetime, lambda: os._exit(0)).start()

    if a.serial:
        fd = os.open(a.serial, os.O_RDWR | os.O_NOCTTY)

        def rd(n, silence):
            r, _, _ = select.select([fd], [], [], silence)
            return os.read(fd, n) if r else b""

        def wr(data):
            while data:
                k = os.write(fd, data)
                data = data[k:]

        print("READY", flush=True)
        Peer(a, Link(rd, wr, a.silence), log).serve()
        os._exit(0)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print("PORT %d" % srv.getsockname()[1], flush=True)

    def session(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def rd(n, silence):
            conn.settimeout(silence)
            try:
                return conn.recv(n)
            except (socket.timeout, OSError):
                return b""

        log({"ev": "connect"})
        try:
            Peer(a, Link(rd, conn.sendall, a.silence), log).serve()
        except OSError:
            pass
        conn.close()
        log({"ev": "disconnect"})

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=session, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
