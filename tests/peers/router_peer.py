#!/usr/bin/python3
"""Independent builder and parser of router datagram headers, written from the format description.

Header: byte 0 tag 0xC5; byte 1 bits 0..2 fixed-part length in words (3, or 4 with a broadcast
packet id), bits 3..7 the hop count (absolute) or the signed 5-bit receiver offset (relative);
byte 2 bits 6..7 priority, bit 5 a handler value begins the payload, bit 4 relative addressing;
byte 3 service id; byte 4 message id; byte 5 receiver words (low nibble) and sender words (high
nibble); bytes 6..7 the packet id (big-endian) when the fixed part has 4 words. Then the receiver
words, the sender words, and two zero bytes when the length is not a multiple of 4. Parsing
accepts 6..512 bytes, a fixed part of at least 3 words and the tag; the sender offset of a
relative datagram is the negated receiver offset. Anything else is result 1.

Usage:
  router_peer.py cases        prints one line per good case: name kind service msg prio hop rx tx pid hex
                              ("-" for no words, "any" for a packet id the builder chooses), then one
                              line "bad name hex" per datagram a parser must refuse; exits 1 when this
                              peer's own parser disagrees with its builder.
  router_peer.py check FILE   FILE holds lines "name hex" built by another implementation; each is
                              parsed here and compared with the case; prints "N passed, M failed".
  router_peer.py udp-echo IP PORT SECONDS
                              UDP framing: binds IP:PORT and answers every datagram that parses with
                              receiver and sender swapped, for SECONDS; prints "echoed N".
"""
import sys

TAG = 0xC5
MAX = 512


class ParseError(Exception):
    pass


def build(kind, service, msg, prio, hop, rx, tx, pid=None, handler_value=False):
    """kind 'abs', 'rel' or 'bcast'; hop is the hop count (abs, bcast) or the receiver offset (rel)."""
    words = 4 if kind == "bcast" else 3
    flags = (prio & 3) << 6 | (0x20 if handler_value else 0) | (0x10 if kind == "rel" else 0)
    out = bytearray([TAG, ((hop & 0x1F) << 3) | words, flags, service, msg, (len(tx) // 2) << 4 | (len(rx) // 2)])
    if kind == "bcast":
        out += bytes([(pid >> 8) & 0xFF, pid & 0xFF])
    out += rx + tx
    if len(out) % 4:
        out += b"\0\0"
    return bytes(out)


def parse(data):
    if not 6 <= len(data) <= MAX:
        raise ParseError("size")
    fixed = 2 * (data[1] & 7)
    if fixed < 6 or data[0] != TAG:
        raise ParseError("fixed part or tag")
    nrx, ntx = data[5] & 0xF, data[5] >> 4
    hl = fixed + 2 * (nrx + ntx)
    if hl % 4:
        hl += 2
    if len(data) < hl:
        raise ParseError("addresses beyond the size")
    rel = bool(data[2] & 0x10)
    top = data[1] >> 3
    offset = (top - 32 if top >= 16 else top) if rel else 0
    return {
        "kind": "rel" if rel else ("bcast" if nrx == 0 and fixed >= 8 else "abs"),
        "service": data[3],
        "msg": data[4],
        "prio": data[2] >> 6,
        "hop": offset if rel else top,
        "rx": bytes(data[fixed:fixed + 2 * nrx]),
        "tx": bytes(data[fixed + 2 * nrx:fixed + 2 * (nrx + ntx)]),
        "rx_offset": offset,
        "tx_offset": -offset,
        "pid": (data[6] << 8 | data[7]) if fixed >= 8 else None,
        "header_length": hl,
    }


# ---- UDP framing: the datagram is the UDP payload; nodes live on the ports 1740..1743 ----
UDP_BASE_PORT = 1740


def udp_link_address(ip, host_bits, port_index):
    """Link address of a node on a UDP link: (port index << h) | host part, in (h + 9) // 8 bytes,
    most significant first."""
    value = (port_index & 3) << host_bits | (int.from_bytes(bytes(int(x) for x in ip.split(".")), "big") & ((1 << host_bits) - 1))
    length = (host_bits + 9) // 8
    return value.to_bytes(length, "big")


def swap_addresses(data):
    """The answer to a datagram: same service and payload, receiver and sender exchanged."""
    p = parse(data)
    return build("abs", p["service"], p["msg"], p["prio"], 15, p["tx"], p["rx"]) + data[p["header_length"]:]


class UdpPeer:
    """One node of a UDP link: a socket bound to its address and port."""

    def __init__(self, ip, port=UDP_BASE_PORT, timeout=2.0, broadcast=False):
        import socket
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if broadcast:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.bind((ip, port))
        self.sock.settimeout(timeout)

    def send(self, data, ip, port=UDP_BASE_PORT):
        self.sock.sendto(data, (ip, port))

    def recv(self, timeout=None):
        """(datagram, (ip, port)) or (None, None) after the time-out."""
        import socket
        if timeout is not None:
            self.sock.settimeout(timeout)
        try:
            return self.sock.recvfrom(2048)
        except socket.timeout:
            return None, None

    def close(self):
        self.sock.close()


def cmd_udp_echo(ip, port, seconds):
    import time
    peer = UdpPeer(ip, int(port), timeout=0.2)
    end = time.monotonic() + float(seconds)
    n = 0
    while time.monotonic() < end:
        data, addr = peer.recv()
        if data is None:
            continue
        try:
            peer.send(swap_addresses(data), addr[0], addr[1])
            n += 1
        except ParseError:
            pass
    print("echoed %d" % n)
    return 0


def h(s):
    return bytes.fromhex(s)


# name, kind, service, msg, prio, hop/offset, receiver words, sender words, packet id
CASES = [
    ("channel_one_word", "abs", 64, 0, 1, 15, h("0002"), h("0001"), None),
    ("channel_two_receiver_words", "abs", 64, 0, 1, 15, h("00021002"), h("0001"), None),
    ("channel_three_word_sender", "abs", 64, 5, 2, 15, h("0007"), h("2ddfc0a80001"), None),
    ("name_reply_long", "abs", 4, 0, 3, 15, h("000100020003000400050006000700080009000a000b000c000d000e000f"), h("0001"), None),
    ("ns_broadcast_three_words", "bcast", 3, 0, 1, 15, b"", h("2ddfc0a80001"), "any"),
    ("ns_broadcast_one_word", "bcast", 3, 0, 0, 15, b"", h("0005"), "any"),
    ("address_request", "abs", 1, 0, 1, 15, b"", h("0005"), None),
    ("notification_relative", "rel", 2, 0, 1, 0, h("00ff"), b"", None),
    ("relative_with_sender", "rel", 2, 0, 1, -1, h("1005"), h("2005"), None),
    ("relative_two_sender_words", "rel", 2, 0, 0, -2, h("0f01"), h("00012005"), None),
]

BAD = [
    ("five_bytes", h("c57b404000")),
    ("tag_c4", h("c47b40400011000200010000")),
    ("fixed_two_words", h("c57a40400011000200010000")),
    ("addresses_beyond", h("c57b40400022000200010000")),
    ("no_padding", h("c57b404000110002 0001".replace(" ", ""))),
    ("too_long", h("c57b40400011000200010000") + bytes(501)),
]


def case_bytes(c):
    name, kind, service, msg, prio, hop, rx, tx, pid = c
    return build(kind, service, msg, prio, hop, rx, tx, 0x1234 if pid == "any" else pid)


def compare(c, data):
    name, kind, service, msg, prio, hop, rx, tx, pid = c
    p = parse(data)
    problems = []
    want = {"service": service, "msg": msg, "prio": prio, "hop": hop, "rx": rx, "tx": tx}
    for k, v in want.items():
        if p[k] != v:
            problems.append("%s %r != %r" % (k, p[k], v))
    if kind == "rel" and p["kind"] != "rel":
        problems.append("not relative")
    if kind == "bcast" and (p["pid"] is None or len(rx) != 0):
        problems.append("no packet id")
    expected_len = len(case_bytes(c))
    if p["header_length"] != expected_len or len(data) != expected_len:
        problems.append("header length %d/%d != %d" % (p["header_length"], len(data), expected_len))
    return problems


def field(v):
    if v is None:
        return "-"
    if isinstance(v, bytes):
        return v.hex() if v else "-"
    return str(v)


def cmd_cases():
    failed = 0
    for c in CASES:
        data = case_bytes(c)
        if compare(c, data):
            failed += 1
            print("self-check failed: %s" % c[0], file=sys.stderr)
        name, kind, service, msg, prio, hop, rx, tx, pid = c
        print(" ".join([name, kind, str(service), str(msg), str(prio), str(hop), field(rx), field(tx),
                        "any" if pid == "any" else field(pid), data.hex()]))
    for name, data in BAD:
        try:
            parse(data)
            failed += 1
            print("self-check accepted bad case %s" % name, file=sys.stderr)
        except ParseError:
            pass
        print("bad %s %s" % (name, data.hex()))
    return 1 if failed else 0


def cmd_check(path):
    cases = {c[0]: c for c in CASES}
    passed = failed = 0
    for line in open(path):
        parts = line.split()
        if len(parts) != 2:
            continue
        name, hexdata = parts
        c = cases.get(name)
        if c is None:
            print("%s: unknown case" % name)
            failed += 1
            continue
        try:
            problems = compare(c, bytes.fromhex(hexdata))
        except ParseError as e:
            problems = ["refused: %s" % e]
        if problems:
            print("%s: %s" % (name, "; ".join(problems)))
            failed += 1
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "cases":
        sys.exit(cmd_cases())
    if len(sys.argv) >= 3 and sys.argv[1] == "check":
        sys.exit(cmd_check(sys.argv[2]))
    if len(sys.argv) >= 5 and sys.argv[1] == "udp-echo":
        sys.exit(cmd_udp_echo(sys.argv[2], sys.argv[3], sys.argv[4]))
    print(__doc__)
    sys.exit(2)
