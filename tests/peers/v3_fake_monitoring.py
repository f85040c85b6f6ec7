"""Monitoring services (service group 27) of the V3 controller fake, written from the format
description: read (1) and write (2) by direct address, each request carrying tag 1 (u32
application session, 16-byte DataGUID).

Read request tag 2 is a packed run of items: u16 (index | size code << 14), a u32 size when the code
is 0, u16 descriptor length, the descriptor (0x02 + 2 offset bytes or 0x03 + 4, little-endian, then
0x06 and the area, padded to even length), zero fill to 4 at the end. The reply's tag 0x40 holds
u16 (index | code << 14) and the value per delivered item, tag 0x41 a u32 result.
Write request tag 3 items: u16 0, u32 size, the value, u16 descriptor length, the descriptor
(0x15 0x0C 0x00, the address bytes, 19 fixed bytes, padded to even length).

Scenario keys (under "moni"): "values" {"<offset>": hex}, "cut_after" k (the first read delivers
items up to index k and answers 8), "tail" (hex bytes added to tag 0x40 behind the items),
"read_result", "write_result"; for application information (group 2, service 41) "info_guid" (hex,
the DataGUID answered, else the login's) and "info_result" (a u16 error instead of the GUIDs).
Every request is recorded.
"""
import struct


def decode_address(desc):
    """(offset, area) of the address bytes at the start of desc, or None."""
    if len(desc) >= 5 and desc[0] == 0x02 and desc[3] == 0x06:
        return struct.unpack_from("<H", desc, 1)[0], desc[4]
    if len(desc) >= 7 and desc[0] == 0x03 and desc[5] == 0x06:
        return struct.unpack_from("<I", desc, 1)[0], desc[6]
    return None


class Monitoring:
    def __init__(self, ctl):
        self.ctl = ctl
        self.sc = ctl.sc.get("moni", {})
        self.values = {int(k): bytes.fromhex(v) for k, v in self.sc.get("values", {}).items()}
        self.cut = self.sc.get("cut_after")
        self.requests = []

    def session_ok(self, tags):
        t = self.ctl.find(tags, 1)
        if t is None or len(t.content) < 20:
            self.ctl.errors.append("monitoring request without session tag")
            return False
        return True

    def read(self, tags):
        E = self.ctl.E
        t = self.ctl.find(tags, 2)
        body = t.content if t else b""
        items, pos = [], 0
        while pos + 4 <= len(body):
            head = struct.unpack_from(E + "H", body, pos)[0]
            code, index = head >> 14, head & 0x3FFF
            if head == 0 and items and not any(body[pos:]):
                break
            pos += 2
            size = {1: 1, 2: 2, 3: 4}.get(code)
            if code == 0:
                size = struct.unpack_from(E + "I", body, pos)[0]
                pos += 4
            n = struct.unpack_from(E + "H", body, pos)[0]
            desc = body[pos + 2:pos + 2 + n]
            pos += 2 + n
            items.append({"index": index, "size": size, "desc": desc.hex()})
        if any(body[pos:]):
            self.ctl.errors.append("read items end with non-zero bytes")
        self.requests.append({"service": 1, "items": items})
        out = b""
        result = self.sc.get("read_result", 0)
        for it in items:
            if self.cut is not None and it["index"] > self.cut:
                result = 8
                break
            offset, _ = decode_address(bytes.fromhex(it["desc"]))
            value = self.values.get(offset, bytes(it["size"]))[:it["size"]].ljust(it["size"], b"\0")
            code = {1: 1, 2: 2, 4: 3}.get(it["size"], 0)
            out += struct.pack(E + "H", it["index"] | code << 14) + value
        if result == 8:
            self.cut = None
        out += bytes.fromhex(self.sc.get("tail", ""))
        return [self.ctl.data(0x40, out + b"\0\0"), self.ctl.data(0x41, self.ctl.u32(result))]

    def write(self, tags):
        E = self.ctl.E
        t = self.ctl.find(tags, 3)
        body = t.content if t else b""
        items, pos = [], 0
        while pos + 8 <= len(body) and struct.unpack_from(E + "I", body, pos + 2)[0] != 0:
            size = struct.unpack_from(E + "I", body, pos + 2)[0]
            value = body[pos + 6:pos + 6 + size]
            pos += 6 + size
            n = struct.unpack_from(E + "H", body, pos)[0]
            desc = body[pos + 2:pos + 2 + n]
            pos += 2 + n
            items.append({"size": size, "value": value.hex(), "desc": desc.hex()})
        self.requests.append({"service": 2, "items": items})
        return [self.ctl.data(0x41, self.ctl.u32(self.sc.get("write_result", 0)))]

    def app_info(self, tags):
        """Application information: code GUID and DataGUID of the named application."""
        name = self.ctl.text(self.ctl.find(tags, 0x81, 0x10))
        self.requests.append({"service": "info", "app": name})
        result = self.sc.get("info_result", 0 if any(a["name"] == name for a in self.ctl.apps) else 0x501)
        if result:
            return [self.ctl.data(0xFF7F, self.ctl.u16(result))]
        guid = bytes.fromhex(self.sc.get("info_guid", self.ctl.sc.get("data_guid", bytes(range(16, 32)).hex())))
        return [self.ctl.nested(0x87, [self.ctl.data(9, bytes(range(16)) + guid)])]

    def handle(self, service, tags):
        if not self.session_ok(tags):
            return [self.ctl.data(0x41, self.ctl.u32(1))]
        if service == 1:
            return self.read(tags)
        if service == 2:
            return self.write(tags)
        return [self.ctl.data(0x41, self.ctl.u32(1))]
