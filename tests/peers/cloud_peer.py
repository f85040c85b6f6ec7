#!/usr/bin/python3
"""Independent cloud server for the gateway's cloud link, built from the protocol description only.

It speaks WebSocket over TLS 1.2 on 127.0.0.1 with certificates of a test CA, in a raw form (its own
HTTP upgrade and frames over the ssl module) so that tests can send any frame, good or bad. Cloud
packets are a 40-byte little-endian header (u16 0xED6E, u16 36, u16 group, u16 kind|service, u32
session, u32 body length, u16 0, u16 result, u32 message id, u32 ack id, u32 request id, u64 time)
and a body of binary tags (id and size as 7-bit groups, least significant first, bit 0x80 on all
bytes but the last; tags start on multiples of 4; the size field is widened with zero groups so
that the content starts on a multiple of 4).

Also an echo server through python3-websockets (mode "echo") and a client baseline for benchmarks:
  cloud_peer.py echo CERT KEY         prints "PORT <n>", echoes binary messages until it is ended
  cloud_peer.py client URL CAFILE SIZE SECONDS   prints "MSGS <n>" echoed in that time
"""

import base64
import hashlib
import os
import queue
import socket
import ssl
import struct
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
HEADER = struct.Struct("<HHHHIIHHIIIQ")
assert HEADER.size == 40


# ---------------------------------------------------------------- tags and packets

def varint(value, width=None):
    groups = []
    while True:
        groups.append(value & 0x7F)
        value >>= 7
        if value == 0:
            break
    if width is not None:
        groups += [0] * (width - len(groups))
    return bytes(g | (0x80 if i + 1 < len(groups) else 0) for i, g in enumerate(groups))


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(data):
            raise ValueError("varint past the end")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def tag(tag_id, content):
    """One data tag whose content starts on a multiple of 4, padded to a multiple of 4."""
    head = varint(tag_id)
    width = 1
    while (len(head) + width) % 4 != 0 or len(varint(len(content))) > width:
        width += 1
    pad = (-len(content)) % 4
    return head + varint(len(content), width) + content + b"\0" * pad


def u32(tag_id, value):
    return tag(tag_id, struct.pack("<I", value))


def parse_tags(body):
    """Top-level tags as a list of (id, content)."""
    tags, pos = [], 0
    while pos < len(body):
        tag_id, pos = read_varint(body, pos)
        size, pos = read_varint(body, pos)
        if pos + size > len(body):
            raise ValueError("tag %d runs past the body" % tag_id)
        tags.append((tag_id, body[pos:pos + size]))
        pos += size
        pos += (-pos) % 4
    return tags


def packet(group, service, kind=2, body=b"", session=0, result=0, message=0, ack=0, request=0,
           header_size=36, reserved=0, tag_value=0xED6E, length=None):
    word = (kind << 14) | service
    head = HEADER.pack(tag_value, header_size, group, word, session, len(body) if length is None else length,
                       reserved, result, message, ack, request, int(time.time() * 1000))
    return head + b"\0" * (header_size - 36) + body


class Packet:
    def __init__(self, data):
        if len(data) < 40:
            raise ValueError("short packet (%d bytes)" % len(data))
        (self.header_tag, self.header_size, self.group, word, self.session, self.length, self.reserved,
         self.result, self.message, self.ack, self.request, self.timestamp) = HEADER.unpack_from(data)
        self.kind, self.service = word >> 14, word & 0x3FFF
        self.raw = data
        self.body = data[40:]

    def tags(self):
        return parse_tags(self.body)

    def tag(self, tag_id):
        for t, c in self.tags():
            if t == tag_id:
                return c
        return None


def hello_response(size=16384, version=0x00010001, challenge=None, algorithm=1, keepalive=30, result=0,
                   challenge_tag=None):
    challenge = os.urandom(32) if challenge is None else challenge
    body = u32(2, version) + u32(4, size)
    body += challenge_tag if challenge_tag is not None else tag(10, struct.pack("<I", len(challenge)) + challenge)
    body += u32(11, algorithm) + u32(16, keepalive)
    return packet(1, 1, body=body, result=result), challenge


# ---------------------------------------------------------------- raw WebSocket server over TLS

class Closed(Exception):
    pass


def unmask(data, mask):
    """data XORed with the 4-byte mask repeated (masking and unmasking alike), as whole numbers rather
    than byte by byte: a long frame costs the peer little time."""
    n = len(data)
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "little")
    return (int.from_bytes(data, "little") ^ key).to_bytes(n, "little")


class Conn:
    """One accepted connection after the upgrade."""

    def __init__(self, sock, request, extra):
        self.sock = sock
        self.request = request
        self.buffer = bytearray(extra)
        self.frames_masked = []

    def _fill(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.buffer) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no data within %.1f s" % timeout)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise TimeoutError("no data within %.1f s" % timeout)
            except (ssl.SSLError, OSError) as e:
                raise Closed(str(e))
            if not chunk:
                raise Closed("peer closed")
            self.buffer += chunk

    def _take(self, n, timeout):
        self._fill(n, timeout)
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def recv_frame(self, timeout=15.0):
        """(fin, opcode, payload, masked) of the next frame from the gateway."""
        b0, b1 = self._take(2, timeout)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._take(2, timeout))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._take(8, timeout))[0]
        masked = bool(b1 & 0x80)
        mask = self._take(4, timeout) if masked else b"\0\0\0\0"
        data = self._take(length, timeout)
        payload = unmask(data, mask)
        self.frames_masked.append(masked)
        return bool(b0 & 0x80), b0 & 0x0F, payload, masked

    def recv_packet(self, timeout=15.0):
        """The next binary message as a Packet; pongs and pings are skipped, a close raises Closed."""
        deadline = time.monotonic() + timeout
        while True:
            fin, op, payload, _ = self.recv_frame(max(0.05, deadline - time.monotonic()))
            if op == 2:
                return Packet(payload)
            if op == 8:
                raise Closed("close %d" % (struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0))

    def recv_close(self, timeout=15.0):
        """The close code of the gateway's close frame (frames before it are skipped)."""
        deadline = time.monotonic() + timeout
        while True:
            fin, op, payload, _ = self.recv_frame(max(0.05, deadline - time.monotonic()))
            if op == 8:
                return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0

    @staticmethod
    def frame(opcode, payload=b"", fin=True, masked=False, length=None):
        n = len(payload) if length is None else length
        head = bytes([(0x80 if fin else 0) | opcode])
        mbit = 0x80 if masked else 0
        if n <= 125:
            head += bytes([mbit | n])
        elif n <= 0xFFFF:
            head += bytes([mbit | 126]) + struct.pack(">H", n)
        else:
            head += bytes([mbit | 127]) + struct.pack(">Q", n)
        if masked:
            mask = os.urandom(4)
            head += mask
            payload = unmask(payload, mask)
        return head + payload

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_frame(self, opcode, payload=b"", fin=True, masked=False):
        self.sock.sendall(self.frame(opcode, payload, fin, masked))

    def send_packet(self, data):
        self.send_frame(2, data)

    def close(self, code=None):
        try:
            if code is not None:
                self.send_frame(8, struct.pack(">H", code))
            self.sock.close()
        except OSError:
            pass


def accept_value(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


class CloudPeer:
    """TLS 1.2 server on 127.0.0.1; every accepted upgrade is put on the connection queue."""

    def __init__(self, certfile, keyfile, tls_max=ssl.TLSVersion.TLSv1_2, accept_fn=None, response_headers="",
                 trailing=b""):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.maximum_version = tls_max
        self.ctx.load_cert_chain(certfile, keyfile)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.accept_fn = accept_fn or accept_value
        self.response_headers = response_headers
        self.trailing = trailing
        self.connections = queue.Queue()
        self.handshakes = 0
        self.tcp_accepts = 0
        self.requests = []
        self.stopped = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.stopped:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            self.tcp_accepts += 1
            threading.Thread(target=self._upgrade, args=(raw,), daemon=True).start()

    def _upgrade(self, raw):
        try:
            raw.settimeout(10)
            sock = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        self.handshakes += 1
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(4096)
                if not chunk:
                    return
                data += chunk
        except OSError:
            return
        head, _, rest = data.partition(b"\r\n\r\n")
        request = head.decode(errors="replace")
        self.requests.append(request)
        key = ""
        for line in request.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n%s\r\n" % (self.accept_fn(key), self.response_headers))
        try:
            sock.sendall(answer.encode() + self.trailing)
        except OSError:
            return
        self.connections.put(Conn(sock, request, rest))

    def next_connection(self, timeout=20.0):
        return self.connections.get(timeout=timeout)

    def stop(self):
        self.stopped = True
        self.listener.close()


# ---------------------------------------------------------------- echo server and client baseline

def serve_echo(certfile, keyfile, on_port):
    """A TLS 1.2 WebSocket echo server on loopback; tells its port to on_port, then runs until the
    process is ended."""
    import asyncio
    import websockets

    async def echo(ws, path=None):
        async for message in ws:
            await ws.send(message)

    async def main():
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(certfile, keyfile)
        async with websockets.serve(echo, "127.0.0.1", 0, ssl=ctx, max_size=None) as server:
            on_port(list(server.sockets)[0].getsockname()[1])
            await asyncio.Future()

    asyncio.run(main())


def run_echo(certfile, keyfile):
    serve_echo(certfile, keyfile, lambda port: print("PORT %d" % port, flush=True))


def run_client(url, cafile, size, seconds):
    import asyncio
    import websockets

    async def main():
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        payload = os.urandom(size)
        count = 0
        async with websockets.connect(url, ssl=ctx, max_size=None, compression=None) as ws:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                await ws.send(payload)
                await ws.recv()
                count += 1
        print("MSGS %d" % count, flush=True)

    asyncio.run(main())


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "echo":
        run_echo(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 6 and sys.argv[1] == "client":
        run_client(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    else:
        print(__doc__)
        sys.exit(2)
