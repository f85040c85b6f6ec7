#!/usr/bin/env python3
"""Layer-7 service requests over a layer-4 channel of tests/peers/l4_peer.py, with bodies in binary
tags made by tests/peers/btag_peer.py; written from the protocol description only.

A request is a 20-byte little-endian header (u16 protocol id 0xCD55, u16 header size 16 = bytes after
the first four, u16 service group, u16 service id, u32 session id, u32 content size, u16 high half of
the group, u16 reserved) and its body. The reply carries group | 0x80, the request's service and
session, and its own content size. An error reply's body is one tag 0xFF7F holding the result as u16.

Group 1, the device service: service 1 identifies the device, service 10 creates a session
({0x46 authentication type, 0x83 {0x40 client type, 0x41 client name}} -> 0x21 session id), service 2
logs in with the session id in the header (0x82 or 0xFF82 {0x20 result, 0x24 features, 0x21 id}).
Every other group needs a logged-in session of the same channel.

"l7_peer.py bench <seconds> <drop every n-th> <port index>" measures 64 KiB echoes per second of the
channel test module's group 0x7E22 (every body answered with itself) through one logged-in session
over UDP against a gateway on 127.0.0.1:1740, dropping every n-th datagram each way (0: none);
bench/channel_echo.sh.

Secure frames (tag 0x7557): 24-byte header {u16 tag, u16 20, u16 0, u16 0, u32 0, u32 TLS bytes,
u32 TLS records, u8 1, u8 0, u16 0} followed by TLS records (each with a 5-byte record header).
"""
import importlib.util
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def _load(name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, name + ".py"))
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    return m


l4 = _load("l4_peer")
btag = _load("btag_peer")

PROTOCOL = 0xCD55
ERROR_TAG = 0xFF7F
ALIGN4 = 4
ALIGN4_OFFSET2 = 4 | (2 << 16)


def header(group, service, session=0, content_size=0, header_size=16, high=None, protocol=PROTOCOL):
    if high is None:
        high = group >> 16
    return struct.pack("<HHHHIIHH", protocol, header_size, group & 0xFFFF, service, session, content_size, high, 0)


def parse_reply(message):
    if message is None or len(message) < 20:
        return None
    proto, hsize, group, service, session, size, high, _ = struct.unpack_from("<HHHHIIHH", message)
    body = message[hsize + 4:hsize + 4 + size]
    return {"protocol": proto, "header_size": hsize, "group": group, "service": service, "session": session,
            "size": size, "high": high, "body": bytes(body), "length": len(message)}


def data(tag_id, content, word=ALIGN4, min_width=1):
    t = btag.Data(tag_id, word, min_width)
    t.content += content
    return t


def complex_tag(tag_id, children, word=ALIGN4):
    t = btag.Complex(tag_id, word, 0)
    t.children = list(children)
    return t


def string(tag_id, text):
    """A text with its terminator, padded to a multiple of 4."""
    raw = text.encode() + b"\0"
    raw += b"\0" * ((-len(raw)) % 4)
    return data(tag_id, raw)


def u32(tag_id, value):
    return data(tag_id, struct.pack("<I", value))


def body(*tags):
    out = b""
    for t in tags:
        out += encode(t)
    return out


def encode(tag):
    raw = btag.encode_tag(tag)
    return raw + b"\0" * ((-len(raw)) % 4)


def decode(raw):
    return btag.decode_level(raw, 0, len(raw), 0)


def u16_of(raw):
    return struct.unpack_from("<H", bytes.fromhex(raw) if isinstance(raw, str) else raw)[0]


def u32_of(raw):
    return struct.unpack_from("<I", bytes.fromhex(raw) if isinstance(raw, str) else raw)[0]


def tags_of(reply):
    """{tag id: content} of a reply's top level (hex text for data, a list for nested tags)."""
    return dict((int(t, 16), v) for t, v in decode(reply["body"]))


def create_session_body(client_type=0x7A3E4D21, name="tool", auth=1):
    children = []
    if client_type is not None:
        children.append(u32(0x40, client_type))
    children.append(string(0x41, name))
    parts = []
    if auth is not None:
        parts.append(u32(0x46, auth))
    parts.append(complex_tag(0x83, children))
    return body(*parts)


def login_session(reply):
    """The session id of a login reply (0x82 or 0xFF82), or None."""
    if reply is None:
        return None
    for tid, content in decode(reply["body"]):
        if int(tid, 16) in (0x82, 0xFF82):
            inner = dict((int(t, 16), v) for t, v in content)
            return u32_of(inner[0x21])
    return None


class SessionMixin:
    """Group 1 sessions: create one with service 10 and log in with service 2."""

    session = 0

    def login(self):
        r = self.call(1, 10, create_session_body(), session=0)
        sid = u32_of(tags_of(r)[0x21])
        r = self.call(1, 2, session=sid)
        check_id = login_session(r)
        if check_id != sid:
            raise AssertionError("login failed: %r" % (r,))
        self.session = sid
        return sid


def error_of(reply):
    """The result of an error reply, or None."""
    if reply is None:
        return None
    try:
        tags = decode(reply["body"])
    except btag.DecodeError:
        return None
    for tid, content in tags:
        if int(tid, 16) == ERROR_TAG and isinstance(content, str):
            return struct.unpack("<H", bytes.fromhex(content)[:2])[0]
    return None


class Client(SessionMixin):
    """One layer-4 channel to the gateway, carrying layer-7 requests."""

    _next_request = 0x7000

    def __init__(self, link, size=100000):
        self.link = link
        self.channel = l4.ChannelClient(link)
        Client._next_request += 1  # every open of a link is a new channel
        self.opened = self.channel.open(size, request_id=Client._next_request)

    def call(self, group, service, payload=b"", session=None, timeout=20.0):
        if session is None:
            session = self.session
        msg = header(group, service, session, len(payload)) + payload
        return parse_reply(self.channel.request(msg, timeout=timeout))

    def raw(self, message, timeout=20.0):
        return self.channel.request(message, timeout=timeout)

    def closes(self):
        return self.channel.closes


def secure_frame(tls, records=None, version=1):
    if records is None:
        records = count_records(tls)
    return struct.pack("<HHHHIIIBBH", 0x7557, 20, 0, 0, 0, len(tls), records, version, 0, 0) + tls


def count_records(tls):
    n, pos = 0, 0
    while pos + 5 <= len(tls):
        pos += 5 + struct.unpack_from(">H", tls, pos + 3)[0]
        n += 1
    return n


def parse_frame(message):
    """The TLS bytes and the header fields of a secure frame from the gateway, or None."""
    if message is None or len(message) < 24:
        return None
    tag, hsize, a, b, c, tls_len, records, version, d, e = struct.unpack_from("<HHHHIIIBBH", message)
    return {"tag": tag, "header_size": hsize, "tls_len": tls_len, "records": records, "version": version,
            "tls": bytes(message[24:]), "zeros": (a, b, c, d, e)}


class SecureClient(SessionMixin):
    """Layer-7 requests inside TLS over one channel: the handshake rides request/reply turns."""

    def __init__(self, link, size=100000):
        import ssl
        self.ssl = ssl
        self.client = Client(link, size)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=False)
        self.frames = []  # (sent frame, reply frame) of the handshake

    def _turn(self, timeout=20.0):
        data = self.outgoing.read()
        frame = secure_frame(data)
        reply = self.client.raw(frame, timeout=timeout)
        self.frames.append((frame, reply))
        parsed = parse_frame(reply)
        if parsed is None:
            return None
        self.incoming.write(parsed["tls"])
        return parsed

    def handshake(self, timeout=20.0):
        """True when the handshake completed; False when the channel was closed on the way."""
        while True:
            try:
                self.tls.do_handshake()
                return True
            except self.ssl.SSLWantReadError:
                if self._turn(timeout) is None:
                    return False

    def call(self, group, service, payload=b"", session=None, timeout=20.0):
        if session is None:
            session = self.session
        self.tls.write(header(group, service, session, len(payload)) + payload)
        parsed = self._turn(timeout)
        if parsed is None:
            return None
        out = b""
        while True:
            try:
                out += self.tls.read(1 << 20)
            except self.ssl.SSLWantReadError:
                break
            if len(out) >= 20 and len(out) >= 20 + struct.unpack_from("<I", out, 12)[0]:
                break
        return parse_reply(out)

    def peer_certificate(self):
        return self.tls.getpeercert(binary_form=True)


ECHO_GROUP = 0x7E22


def bench(seconds, drop, port_index):
    """64 KiB echoes of the echo group through one session for the given seconds; prints the rate."""
    link = l4.Link("udp", port_index=port_index)
    c = Client(link)
    c.channel.window = 8
    if not c.opened or c.opened["result"] != 0:
        print("open refused")
        return 1
    c.login()
    link.drop_every = drop
    msg = bytes((i * 13 + 1) & 0xFF for i in range(65536))
    n, t0 = 0, time.monotonic()
    while time.monotonic() - t0 < seconds:
        r = c.call(ECHO_GROUP, 1, msg, timeout=60)
        if r is None or r["group"] != (ECHO_GROUP & 0xFFFF) | 0x80 or r["body"] != msg:
            print("echo failed")
            return 1
        n += 1
    print("peer echoes per second %.2f" % (n / (time.monotonic() - t0)))
    c.channel.close()
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "bench":
        sys.exit(bench(float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    print(__doc__)
    sys.exit(2)
