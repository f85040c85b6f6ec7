#!/usr/bin/python3
"""An independent layer-4 channel peer written from the wire formats: router datagrams (service 64)
carrying blocks and meta packets, over UDP (the datagram is the payload) or TCP (8-byte block header,
magic 0xE8170100 and total length, little-endian). It plays the channel client (open, send a request
as numbered blocks with a sliding window, collect the reply, acknowledge) or the channel server
(answer, refuse or ignore open requests; record close packets). Every datagram is logged with its
time, so tests read acknowledge delays, windows and keep-alive intervals from the log. Faults:
drop every n-th datagram in each direction, swap neighbours, duplicate.

Used as a module by tests/system/channel_test.py and tests/peers/l7_peer.py; "l4_peer.py echo <size>"
runs one echo over UDP against a gateway on 127.0.0.1:1740.
"""
import socket
import struct
import sys
import time
import zlib

SERVICE = 64
UDP_PORT = 1740
TCP_PORT = 11743
TCP_MAGIC = 0xE8170100


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def meta(packet):
    """Fills the CRC32 of a meta packet (taken with its own field 0)."""
    p = bytearray(packet)
    p[4:8] = b"\0\0\0\0"
    p[4:8] = struct.pack("<I", crc32(bytes(p)))
    return bytes(p)


def meta_ok(packet):
    if len(packet) < 8:
        return False
    p = bytearray(packet)
    want = struct.unpack_from("<I", p, 4)[0]
    p[4:8] = b"\0\0\0\0"
    return crc32(bytes(p)) == want


def router_datagram(receiver, sender, payload, service=SERVICE):
    """receiver and sender are the address words as bytes (2 bytes per word)."""
    h = bytes([0xC5, (15 << 3) | 3, 0x40, service, 0, ((len(sender) // 2) << 4) | (len(receiver) // 2)])
    body = h + receiver + sender
    body += b"\0" * ((4 - len(body) % 4) % 4)
    return body + payload


def parse_router(datagram):
    """(service, receiver bytes, sender bytes, payload) or None."""
    if len(datagram) < 6 or datagram[0] != 0xC5:
        return None
    fixed = 2 * (datagram[1] & 7)
    nrx, ntx = datagram[5] & 0xF, datagram[5] >> 4
    rx = datagram[fixed:fixed + 2 * nrx]
    tx = datagram[fixed + 2 * nrx:fixed + 2 * (nrx + ntx)]
    hl = (fixed + 2 * (nrx + ntx) + 3) & ~3
    return datagram[3], rx, tx, datagram[hl:]


def block_size(addr_len):
    return 512 - ((6 + 2 * addr_len + 3) & ~3)


class Link:
    """One transport to the gateway with fault injection and a timestamped log of
    (time, direction '>' sent or '<' received, payload)."""

    def __init__(self, kind="udp", port_index=1, host="127.0.0.1", gateway_port=None):
        self.kind = kind
        self.log = []
        self.drop_every = 0
        self.swap_every = 0
        self.dup_every = 0
        self._out = self._in = 0
        self._held = None
        self._inbox = []
        if kind == "udp":
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind((host, UDP_PORT + port_index))
            self.dest = (host, gateway_port or UDP_PORT)
            # The node of 127.0.0.1 on a /8 loopback host mask 0xFF: host part 1, the port index above it.
            self.own = bytes([port_index, 1])
            self.gateway = bytes([(gateway_port or UDP_PORT) - UDP_PORT, 1])
        else:
            self.sock = socket.create_connection((host, gateway_port or TCP_PORT), timeout=5)
            lport = self.sock.getsockname()[1]
            self.own = struct.pack(">H", lport) + socket.inet_aton(host)
            self.gateway = struct.pack(">H", gateway_port or TCP_PORT) + socket.inet_aton(host)
            self._buf = b""
        self.sock.settimeout(0.01)

    def close(self):
        self.sock.close()

    def _raw_send(self, datagram):
        if self.kind == "udp":
            self.sock.sendto(datagram, self.dest)
        else:
            self.sock.sendall(struct.pack("<II", TCP_MAGIC, len(datagram) + 8) + datagram)

    def send(self, payload, to=None):
        self._out += 1
        self.log.append((time.monotonic(), ">", payload))
        d = router_datagram(to or self.gateway, self.own, payload)
        if self.drop_every and self._out % self.drop_every == 0:
            return
        if self.swap_every and self._out % self.swap_every == 0 and self._held is None:
            self._held = d
            return
        self._raw_send(d)
        if self._held is not None:
            self._raw_send(self._held)
            self._held = None
        if self.dup_every and self._out % self.dup_every == 0:
            self._raw_send(d)

    def _read(self, timeout):
        self.sock.settimeout(max(timeout, 0.0005))
        try:
            if self.kind == "udp":
                data, _ = self.sock.recvfrom(2048)
                return [data]
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("gateway closed the connection")
            self._buf += chunk
            out = []
            while len(self._buf) >= 8:
                magic, length = struct.unpack_from("<II", self._buf)
                if magic != TCP_MAGIC or not 9 <= length <= 520:
                    raise ValueError("bad TCP block header")
                if len(self._buf) < length:
                    break
                out.append(self._buf[8:length])
                self._buf = self._buf[length:]
            return out
        except socket.timeout:
            return []

    def recv(self, timeout):
        """The next channel payload from the gateway, or None after the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            if self._inbox:
                return self._inbox.pop(0)
            left = deadline - time.monotonic()
            if left <= 0:
                if self._held is not None:
                    self._raw_send(self._held)
                    self._held = None
                return None
            for d in self._read(min(left, 0.05)):
                parsed = parse_router(d)
                if parsed is None or parsed[0] != SERVICE:
                    continue
                self._in += 1
                if self.drop_every and self._in % self.drop_every == 0:
                    continue
                payload = parsed[3]
                self.log.append((time.monotonic(), "<", payload))
                self._inbox.append(payload)
                if self.dup_every and self._in % self.dup_every == 0:
                    self._inbox.append(payload)


class ChannelClient:
    """The client half: open, request/reply in turn, close."""

    def __init__(self, link, window=4, rto=0.5):
        self.link = link
        self.window = window
        self.rto = rto
        self.channel = None
        self.session = 0
        self.block = 496
        self.next_nr = 1
        self.acked = 0           # highest block of ours the gateway acknowledged
        self.recv_in_order = 0   # highest block of the gateway's received in order
        self.closes = []

    def open(self, size=100000, request_id=0x1234, version=0x0102, addr_len=None, timeout=3.0):
        if addr_len is None:
            addr_len = len(self.link.own) // 2 + len(self.link.gateway) // 2 + 2
        req = struct.pack("<BBHIIIBBH", 0xC3, 0, version, 0, request_id, size, addr_len, 0, 0)
        self.link.send(meta(req))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            p = self.link.recv(deadline - time.monotonic())
            if p is None:
                break
            if p[0] == 0x83:
                r = self.parse_reply(p)
                if r["result"] == 0:
                    self.channel, self.session = r["channel"], r["session"]
                    self.block = block_size(r["addr_len"])
                    self.version = r["version"]
                return r
        return None

    @staticmethod
    def parse_reply(p):
        rec = (p + b"\0" * 28)[:28]
        version, _, rid, result, channel, size, flags, addr_len, _, session = struct.unpack_from("<HIIHHIBBHI", rec, 2)
        return dict(size_on_wire=len(p), crc_ok=meta_ok(p), version=version, request_id=rid, result=result,
                    channel=channel, granted=size, flags=flags, addr_len=addr_len, session=session)

    def header(self, kind, flags=0x80):
        return struct.pack("<BBHI", kind, flags, self.channel, self.session)

    def data_blocks(self, message):
        crc = crc32(message)
        first = self.block - 24
        rest = self.block - 16
        chunks = [message[:first]]
        pos = first
        while pos < len(message):
            chunks.append(message[pos:pos + rest])
            pos += rest
        blocks = []
        for i, chunk in enumerate(chunks):
            nr = self.next_nr + i
            if i == 0:
                body = struct.pack("<IIII", nr, 0, len(message), crc) + chunk
                blocks.append((nr, 0x81, body))
            else:
                blocks.append((nr, 0x80, struct.pack("<II", nr, 0) + chunk))
        return blocks

    def _send_block(self, nr, flags, body):
        b = bytearray(self.header(1, flags) + body)
        struct.pack_into("<I", b, 12, self.recv_in_order)
        self.link.send(bytes(b))

    def _ack(self):
        self.link.send(self.header(2) + struct.pack("<I", self.recv_in_order))

    def request(self, message, timeout=60.0, ack_every=2):
        """Sends a request and returns the reply message (None on time-out or close)."""
        blocks = self.data_blocks(message)
        self.next_nr += len(blocks)
        sent_at = {}
        base = 0
        reply = None
        expected = None
        parts = {}
        stored = 0
        unacked = 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            now = time.monotonic()
            while base < len(blocks) and blocks[base][0] <= self.acked:
                base += 1
            for i in range(base, min(base + self.window, len(blocks))):
                nr = blocks[i][0]
                if nr not in sent_at or now - sent_at[nr] > self.rto:
                    self._send_block(*blocks[i])
                    sent_at[nr] = now
            p = self.link.recv(0.02)
            if p is None:
                if unacked:
                    self._ack()
                    unacked = 0
                continue
            if p[0] == 0x84:
                self.closes.append(struct.unpack_from("<HH", p, 8))
                return None
            if p[0] >= 0x80 or len(p) < 8:
                continue
            kind = p[0]
            if kind == 2:
                self.acked = max(self.acked, struct.unpack_from("<I", p, 8)[0])
            elif kind == 1:
                nr, ack = struct.unpack_from("<II", p, 8)
                self.acked = max(self.acked, ack)
                if nr <= self.recv_in_order:
                    self._ack()
                    continue
                parts[nr] = p
                while self.recv_in_order + 1 in parts:
                    q = parts.pop(self.recv_in_order + 1)
                    self.recv_in_order += 1
                    unacked += 1
                    if q[1] & 1:
                        expected, crc = struct.unpack_from("<II", q, 16)
                        reply = bytearray(q[24:])
                    else:
                        reply += q[16:]
                    stored = len(reply)
                if unacked >= ack_every:
                    self._ack()
                    unacked = 0
                if expected is not None and stored >= expected:
                    self._ack()
                    return bytes(reply[:expected])
        return None

    def close(self, reason=0, session=None):
        pkt = struct.pack("<BBHIHHI", 0xC4, 0, 0x0102, 0, self.channel, reason,
                          self.session if session is None else session)
        self.link.send(meta(pkt))


class ChannelServer:
    """The server half, for a gateway's channel client: answers open requests as told and records
    every meta packet it receives."""

    def __init__(self, link):
        self.link = link
        self.received = []

    def serve(self, seconds, answer=None):
        """answer(request) -> reply bytes or None (no answer). Returns the received meta packets
        as (time, payload)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            p = self.link.recv(deadline - time.monotonic())
            if p is None:
                break
            if p[0] >= 0x80:
                self.received.append((time.monotonic(), p))
                if p[0] == 0xC3 and answer is not None:
                    r = answer(p)
                    if r is not None:
                        self.link.send(r)
        return self.received

    @staticmethod
    def reply(request, result=0, channel=0x40, granted=None, session=0x5EED, addr_len=4):
        rid, size = struct.unpack_from("<II", request, 8)
        pkt = struct.pack("<BBHIIHHIBBHI", 0x83, 0, 0x0102, 0, rid, result, channel,
                          size if granted is None else granted, 0, addr_len, 0, session)
        return meta(pkt)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "echo":
        link = Link("udp")
        c = ChannelClient(link)
        r = c.open()
        print("open", r)
        msg = bytes((i * 7) & 0xFF for i in range(int(sys.argv[2])))
        print("echo intact" if c.request(msg) == msg else "echo failed")
        c.close()
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
