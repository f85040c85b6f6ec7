"""An engineering tool's side of the gateway protocol, written from the protocol's tables: request
and reply headers (16 bytes, little-endian), the payloads of groups 1, 3 and 0x101, the node records
of resolve replies, and a client over one TCP connection that sends requests and reads replies.
Used as a module by the system tests; it checks every length it reads.
"""
import socket
import struct
import time

REQUEST_MAGIC = 0xB6776A6B
REPLY_MAGIC = 0xB3EFEF04
MAX_DATA = 0x200000

FINAL, PARTIAL, PROGRESS, KEEPALIVE = 1, 2, 3, 0x0101
KEEPALIVE_RESULT = 0x1001

GROUP_GATEWAY, GROUP_CHANNEL, GROUP_NAMESERVICE = 1, 3, 0x101
VERSION, BEGIN_AUTH, CANCEL, KEEP_ALIVE = 1, 2, 5, 16
OPEN_CHANNEL, CLOSE_CHANNEL, SEND = 1, 2, 3
RESOLVE_ALL, RESOLVE_NAME, RESOLVE_ADDRESS, RESOLVE_BLKDRV, ADJUST_TIMEOUT = 1, 2, 3, 5, 6

MALFORMED, BAD_STATE, VERSION_TOO_SMALL, UNKNOWN_COMMAND = 448, 449, 450, 452
CANCELLED, NOT_FOUND, NOT_CANCELLABLE = 453, 454, 455


def request(group, sub, request_id, data=b"", size=None):
    """A request: the header (size defaults to the data's length) and the data."""
    return struct.pack("<IHHII", REQUEST_MAGIC, group, sub, request_id, len(data) if size is None else size) + data


def version_data(major, minor):
    return struct.pack("<HH", major, minor)


def open_channel_data(words=(), buffer_size=10000, name="", address_type=0, offset=0, word_count=None):
    """Open channel: exactly 82 bytes (word_count may claim more words than given)."""
    ws = list(words) + [0] * (15 - len(words))
    units = [ord(c) for c in name][:21]
    units += [0] * (21 - len(units))
    return (struct.pack("<HhH", address_type, offset, len(words) if word_count is None else word_count)
            + struct.pack("<15H", *ws[:15]) + struct.pack("<I", buffer_size) + struct.pack("<21H", *units))


def send_data(handle, service_request):
    return struct.pack("<II", handle, len(service_request)) + service_request


class Reply:
    def __init__(self, request_id, kind, result, data):
        self.request_id, self.kind, self.result, self.data = request_id, kind, result, data

    def __repr__(self):
        return "Reply(id=%d, type=0x%x, result=%d, %d bytes)" % (self.request_id, self.kind, self.result, len(self.data))


def parse_reply_header(b):
    if len(b) != 16:
        raise ValueError("reply header of %d bytes" % len(b))
    magic, request_id, kind, result, size = struct.unpack("<IIHHI", b)
    if magic != REPLY_MAGIC:
        raise ValueError("reply magic 0x%08x" % magic)
    return request_id, kind, result, size


class Client:
    """One connection to a gateway."""

    def __init__(self, host="127.0.0.1", port=1217, timeout=5.0, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout, source_address=source)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send_raw(self, b):
        self.sock.sendall(b)

    def send(self, group, sub, request_id, data=b""):
        self.send_raw(request(group, sub, request_id, data))

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no reply")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("gateway closed the connection")
            self.buf += chunk

    def reply(self, timeout=5.0):
        """The next reply of any kind."""
        deadline = time.monotonic() + timeout
        self._fill(16, deadline)
        request_id, kind, result, size = parse_reply_header(self.buf[:16])
        if size > MAX_DATA:
            raise ValueError("reply of %d bytes" % size)
        self._fill(16 + size, deadline)
        data = self.buf[16:16 + size]
        self.buf = self.buf[16 + size:]
        return Reply(request_id, kind, result, data)

    def reply_skipping_keepalives(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            r = self.reply(max(0.01, deadline - time.monotonic()))
            if r.kind != KEEPALIVE:
                return r

    def call(self, group, sub, request_id, data=b"", timeout=5.0):
        """Sends a request and returns its final reply (intermediate replies are collected in .partials)."""
        self.send(group, sub, request_id, data)
        self.partials = []
        while True:
            r = self.reply_skipping_keepalives(timeout)
            if r.request_id != request_id:
                raise ValueError("reply to %d while waiting for %d" % (r.request_id, request_id))
            if r.kind == FINAL:
                return r
            self.partials.append(r)

    def closed_by_peer(self, timeout=3.0):
        """True when the gateway closes the connection within the time-out (replies before are dropped)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
        return False

    def handshake(self, major=2, minor=0, first_id=1):
        """Version, then BeginAuthentication; returns the chosen version."""
        r = self.call(GROUP_GATEWAY, VERSION, first_id, version_data(major, minor))
        if r.result != 0 or len(r.data) < 4:
            raise ValueError("version refused: %r" % r)
        chosen = struct.unpack("<HH", r.data[:4])
        a = self.call(GROUP_GATEWAY, BEGIN_AUTH, first_id + 1)
        if a.result != 0:
            raise ValueError("authentication refused: %r" % a)
        return chosen


def parse_resolve_reply(data, version):
    """The node records of a GW_RESOLVE_REPLY in the layout of version (0.5, 1.0 or 2.0) as dicts."""
    if len(data) < 4:
        raise ValueError("resolve reply of %d bytes" % len(data))
    count, = struct.unpack_from("<I", data, 0)
    nodes, pos = [], 4
    for _ in range(count):
        if pos + 4 > len(data):
            raise ValueError("node record beyond the data")
        size, = struct.unpack_from("<I", data, pos)
        if size < 84 or pos + size > len(data):
            raise ValueError("node record of %d bytes" % size)
        nodes.append(parse_node(data[pos:pos + size], version))
        pos += size
    return nodes


def _name(b, pos, n):
    end = pos + 2 * n
    if end + 2 > len(b) or struct.unpack_from("<H", b, end)[0] != 0:
        raise ValueError("name without its terminating 0")
    return b[pos:end].decode("utf-16-le"), end + 2


def parse_node(b, version):
    size, first, n_addr = struct.unpack_from("<IIH", b, 0)
    addr = struct.unpack_from("<15H", b, 10)
    n_parent, = struct.unpack_from("<H", b, 40)
    parent = struct.unpack_from("<15H", b, 42)
    if n_addr > 15 or n_parent > 15:
        raise ValueError("address of more than 15 words")
    node = {"size": size, "first": first, "address": list(addr[:n_addr]), "parent": list(parent[:n_parent])}
    if version == (0, 5):
        node["target_id"], ln, ld = struct.unpack_from("<III", b, 72)
        if size != 88 + 2 * (ln + ld):
            raise ValueError("0.5 record size %d" % size)
        pos = 84
        node["name"], pos = _name(b, pos, ln)
        node["device"], pos = _name(b, pos, ld)
        return node
    node["target_type"], node["target_id"], node["target_version"], ln, ld, lv = struct.unpack_from("<6I", b, 72)
    if version == (1, 0):
        if size != 102 + 2 * (ln + ld + lv):
            raise ValueError("1.0 record size %d" % size)
        pos = 96
    else:
        ls, la, node["attributes"] = struct.unpack_from("<III", b, 96)
        node["flags"] = b[108]
        node["extra"], node["blkdrv_type"], node["reply_version"] = struct.unpack_from("<HHH", b, 110)
        if size != 116 + 2 * (ln + ld + lv + 3) + ls + 1 + la:
            raise ValueError("2.0 record size %d" % size)
        pos = 116
    node["name"], pos = _name(b, pos, ln)
    node["device"], pos = _name(b, pos, ld)
    node["vendor"], pos = _name(b, pos, lv)
    if version != (1, 0):
        if b[pos + ls] != 0 or 0 in b[pos:pos + ls]:
            raise ValueError("serial number without its terminating 0")
        node["serial"] = b[pos:pos + ls].decode("latin-1")
        pos += ls + 1
        node["additional"] = b[pos:pos + la]
    return node
