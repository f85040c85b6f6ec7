#!/usr/bin/env python3
"""Independent encoder and decoder of the binary tag format, built from the format description only.

Format: a tag is its id, its content size and its content. Id and size are unsigned 32-bit numbers in
groups of 7 bits, least significant group first, bit 0x80 on every byte but the last. An id whose low
byte has bit 0x80 clear holds data; any other id holds nested tags. Tags start on multiples of 4 of
the body. The size field is widened with zero groups so that the header (id + size field) length
meets the tag's alignment word (alignment 4 in bits 0..15, offset in bits 16..31: header length
modulo 4 equals the offset), starting from a width of max(minimum width, 1). When the content
outgrows the field's capacity the field is 4 bytes wider. Contents end on multiples of 4. A body
may be preceded by a 20-byte service header (u16 protocol id, u16 header size 16, u16 group low,
u16 service id, u32 session, u32 content size, u16 group high, u16 reserved; little-endian here).

Reading: at most 10 levels; a header or content past the enclosing tag's end is 1024, past the body
1025; an eleventh level 1026; a top-level tag off a multiple of 4 is 1031; a number beyond 32 bits 14.

Usage: btag_peer.py check CASES_FILE DIR
  For each good case, decodes DIR/<name>.cpp.bin (written by the system's writer) and compares it
  with the case's tree and with this encoder's bytes, then writes DIR/<name>.py.bin with this encoder.
  For each bad case, decodes its raw bytes and compares the error with the expected one.
  Prints one line per failure and a closing line "N passed, M failed"; exits 1 on any failure.
"""

import struct
import sys

ERR_OVERFLOW = 14
ERR_EXCEEDS_PARENT = 1024
ERR_END_OF_BUFFER = 1025
ERR_TOO_DEEP = 1026
ERR_MISALIGNED = 1031
MAX_LEVELS = 10


class DecodeError(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def is_data(tag_id):
    return (tag_id & 0x80) == 0


def capacity(width):
    return 0xFFFFFFFF if width >= 5 else (1 << (7 * width)) - 1


def varint(value, width=None):
    groups = []
    v = value
    while True:
        groups.append(v & 0x7F)
        v >>= 7
        if v == 0:
            break
    if width is not None:
        if len(groups) > width:
            raise ValueError("value %d does not fit %d bytes" % (value, width))
        groups += [0] * (width - len(groups))
    out = bytearray()
    for i, g in enumerate(groups):
        out.append(g | (0x80 if i + 1 < len(groups) else 0))
    return bytes(out)


class Data:
    def __init__(self, tag_id, word, min_width):
        self.id, self.word, self.min_width = tag_id, word, min_width
        self.content = bytearray()

    def tree(self):
        return ("%x" % self.id, bytes(self.content).hex())


class Complex:
    def __init__(self, tag_id, word, min_width):
        self.id, self.word, self.min_width = tag_id, word, min_width
        self.children = []

    def tree(self):
        return ("%x" % self.id, [c.tree() for c in self.children])


def encode_tag(tag):
    id_bytes = varint(tag.id)
    offset = tag.word >> 16
    header = max(tag.min_width, 1) + len(id_bytes)
    rest = header % 4
    if rest < offset:
        header += offset - rest
    elif rest > offset:
        header += 4 + offset - rest
    width = header - len(id_bytes)
    if isinstance(tag, Data):
        content = bytes(tag.content)
    else:
        content = b"".join(encode_tag(c) for c in tag.children)
    if len(content) > capacity(width):
        width += 4
    return id_bytes + varint(len(content), width) + content


def read_number(body, pos, end, limit):
    value, shift, room = 0, 0, 0xFFFFFFFF
    while True:
        if pos >= limit:
            raise DecodeError(ERR_END_OF_BUFFER)
        if pos >= end:
            raise DecodeError(ERR_EXCEEDS_PARENT)
        byte = body[pos]
        group = byte & 0x7F
        if group > room:
            raise DecodeError(ERR_OVERFLOW)
        value |= group << shift
        pos += 1
        shift += 7
        room >>= 7
        if not byte & 0x80:
            return value, pos


def decode_level(body, pos, end, depth):
    """Decodes the tags in body[pos:end]; depth is the number of levels already entered."""
    items = []
    top = depth == 0
    while pos < end:
        if depth + 1 > MAX_LEVELS:
            raise DecodeError(ERR_TOO_DEEP)
        if top and pos % 4:
            raise DecodeError(ERR_MISALIGNED)
        tag_id, p = read_number(body, pos, end, len(body))
        size, p = read_number(body, p, end, len(body))
        if size > end - p:
            raise DecodeError(ERR_END_OF_BUFFER if top else ERR_EXCEEDS_PARENT)
        if is_data(tag_id):
            items.append(("%x" % tag_id, bytes(body[p:p + size]).hex()))
        else:
            items.append(("%x" % tag_id, decode_level(body, p, p + size, depth + 1)))
        pos = p + size
    return items


def service_header(session, group, service_id, content_size):
    return struct.pack("<HHHHIIHH", 0xCD55, 16, group & 0xFFFF, service_id, session, content_size,
                       group >> 16, 0)


class Case:
    def __init__(self, name):
        self.name = name
        self.service = None
        self.tops = []
        self.stack = []
        self.bad = None
        self.raw = bytearray()


def parse_cases(path):
    cases = []
    current = None
    with open(path) as f:
        for line_no, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            op, args = words[0], words[1:]
            if op == "case":
                current = Case(args[0])
                cases.append(current)
            elif op == "bad":
                current = Case(args[0])
                current.bad = int(args[1])
                cases.append(current)
            elif op == "raw":
                current.raw += bytes.fromhex("".join(args))
            elif op == "service":
                current.service = tuple(int(a, 0) for a in args)
            elif op == "start":
                tag_id, word = int(args[0], 16), int(args[1], 16)
                min_width = int(args[2]) if len(args) > 2 else 0
                tag = (Data if is_data(tag_id) else Complex)(tag_id, word, min_width)
                if current.stack:
                    current.stack[-1].children.append(tag)
                else:
                    current.tops.append(tag)
                current.stack.append(tag)
            elif op == "data":
                current.stack[-1].content += bytes.fromhex("".join(args))
            elif op == "repeat":
                current.stack[-1].content += bytes.fromhex(args[0]) * int(args[1])
            elif op == "fill":
                tag = current.stack[-1]
                while ((tag.word >> 16) + len(tag.content)) % 4:
                    tag.content.append(0)
            elif op == "end":
                current.stack.pop()
            else:
                raise SystemExit("%s:%d: unknown line %r" % (path, line_no, line))
    return cases


def check(cases_path, directory):
    passed, failed = 0, 0
    for case in parse_cases(cases_path):
        try:
            if case.bad is not None:
                try:
                    decode_level(bytes(case.raw), 0, len(case.raw), 0)
                    raise AssertionError("decoded without error, expected %d" % case.bad)
                except DecodeError as e:
                    if e.code != case.bad:
                        raise AssertionError("error %d, expected %d" % (e.code, case.bad))
            else:
                body = b"".join(encode_tag(t) for t in case.tops)
                mine = body
                if case.service:
                    session, group, service_id = case.service
                    mine = service_header(session, group, service_id, len(body)) + body
                with open("%s/%s.cpp.bin" % (directory, case.name), "rb") as f:
                    theirs = f.read()
                their_body = theirs
                if case.service:
                    their_body = theirs[20:]
                    size = struct.unpack_from("<I", theirs, 12)[0]
                    if size != len(their_body):
                        raise AssertionError("header content size %d, body %d" % (size, len(their_body)))
                tree = decode_level(their_body, 0, len(their_body), 0)
                expected = [t.tree() for t in case.tops]
                if tree != expected:
                    raise AssertionError("tree %r, expected %r" % (tree, expected))
                if theirs != mine:
                    raise AssertionError("bytes %s, expected %s" % (theirs.hex()[:200], mine.hex()[:200]))
                with open("%s/%s.py.bin" % (directory, case.name), "wb") as f:
                    f.write(mine)
            passed += 1
        except (AssertionError, DecodeError, OSError) as e:
            failed += 1
            print("FAIL %s: %s" % (case.name, e))
    print("%d passed, %d failed" % (passed, failed))
    return failed == 0


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "check":
        raise SystemExit(__doc__)
    sys.exit(0 if check(sys.argv[2], sys.argv[3]) else 1)
