#!/usr/bin/python3
"""Writes binary symbol files ("sdb-files") from the format description, independently of the
C++ reader: little-endian, no padding; a 32-byte file header, 32-byte block headers, type records
with a 34-byte head, variable records with a 46-byte head, names with their NUL.

Usage: sdb_writer.py <output directory>            writes the simulation's fixtures into it;
       sdb_writer.py --legacy <output directory>   writes the legacy symbol layer's fixtures: headers
       of 32, 40 and 48 bytes (zlib CRC-32 of the file with the header zeroed, file size), other-kind
       records skipped by their length from their start.
"""
import os
import struct
import sys
import zlib

KIND_FILE, KIND_TYPES, KIND_VARS, KIND_TYPE, KIND_VAR = 1, 2, 3, 4, 5
CLASS_ARRAY, CLASS_STRUCT = 9, 11


def name_bytes(name):
    return name.encode("ascii") + b"\0"


def file_header(project_id, version=1, kind=KIND_FILE, header_length=32):
    return struct.pack("<QQQQ", kind, header_length, version, project_id)


def block(kind, records, count=None, unused=0):
    body = b"".join(records)
    n = len(records) if count is None else count
    return struct.pack("<QQQQ", kind, 32 + len(body), unused, n) + body


def type_record(cls, size, name, extra=b""):
    nb = name_bytes(name)
    length = 34 + len(nb) + len(extra)
    return struct.pack("<QQQQH", KIND_TYPE, length, cls, size, len(nb)) + nb + extra


def other_type_record(kind, payload):
    # its length counts from the end of its head
    return struct.pack("<QQQQH", kind, len(payload), 0, 0, 0) + payload


def array_extra(element, dims):
    out = struct.pack("<QQ", element, len(dims))
    for lo, hi in dims:
        out += struct.pack("<qq", lo, hi)
    return out


def var_head(type_index, access, pou, offset, name, kind=KIND_VAR, record_length=None):
    nb = name_bytes(name)
    length = 46 + len(nb) if record_length is None else record_length
    return struct.pack("<QQQQHHQH", kind, length, type_index, 0, access, pou, offset, len(nb)) + nb


def struct_extra(members):
    out = struct.pack("<Q", len(members))
    for type_index, offset, name in members:
        out += var_head(type_index, ord("w"), 0, offset, name)
    return out


def other_var_record(payload):
    # a record of another kind: skipped by its length from its start
    return struct.pack("<QQ", 9, 16 + len(payload)) + payload


# Type list shared by most fixtures.
T_INT, T_BOOL, T_MOTOR, T_MOTORS, T_GAP, T_ENUM, T_INTS, T_GRID = range(8)


def types():
    return [
        type_record(2, 2, "INT"),
        type_record(1, 0, "BOOL"),
        type_record(CLASS_STRUCT, 8, "ST_Motor", struct_extra([(T_INT, 0, "speed"), (T_BOOL, 2, "on")])),
        type_record(CLASS_ARRAY, 64, "ARR_Motors", array_extra(T_MOTOR, [(0, 3), (-1, 0)])),
        other_type_record(7, b"\x01\x02\x03\x04\x05"),
        type_record(13, 4, "E_Mode", struct.pack("<Q", 3)),
        type_record(CLASS_ARRAY, 20, "ARRAY [0..9] OF INT", array_extra(T_INT, [(0, 9)])),
        type_record(CLASS_ARRAY, 128, "ARR_Grid", array_extra(T_INTS, [(1, 2)])),
    ]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def fixtures(out):
    ident = 0x0102030405060708
    other = block(17, [b"\xAA" * 8], count=1)  # a block of an unknown kind, skipped
    main_vars = [
        var_head(T_INT, ord("w"), 1, 0x10, "b_var"),
        var_head(T_INT, ord("r"), 0, 0x20, "A_var"),
        var_head(T_BOOL, ord("b") | 0x100, 2, 0x21, "c_var"),
        var_head(T_MOTORS, ord("w"), 1, 0x40, "motors"),
        var_head(T_MOTOR, ord("w"), 1, 0x80, "motor"),
        var_head(T_ENUM, ord("w"), 0, 0x90, "mode"),
        var_head(T_INTS, ord("w"), 0, 0xA0, "ints"),
        var_head(T_GRID, ord("w"), 0, 0x100, "grid"),
        var_head(T_GAP, ord("n"), 0, 0x200, "gap_typed"),
        var_head(99, ord("w"), 0, 0x300, "lost_type"),
        var_head(T_BOOL, ord("b"), 0, 0x29, "high_bit"),
    ]
    plant = file_header(ident) + other + block(KIND_TYPES, types()) + other + block(KIND_VARS, main_vars)
    write(os.path.join(out, "plant.sdb"), plant)

    # A longer header: the first block starts where the header length says.
    padded = file_header(ident, header_length=40) + b"\0" * 8 + block(KIND_TYPES, types()) + \
        block(KIND_VARS, [var_head(T_INT, ord("w"), 0, 0, "only"), other_var_record(b"xyz"),
                          var_head(T_INT, ord("w"), 0, 2, "after")])
    write(os.path.join(out, "padded.sdb"), padded)

    small = file_header(7) + block(KIND_TYPES, [type_record(2, 2, "INT")]) + \
        block(KIND_VARS, [var_head(0, ord("w"), 0, 0, "x"), var_head(0, ord("w"), 0, 2, "y")])
    write(os.path.join(out, "small.sdb"), small)

    write(os.path.join(out, "version2.sdb"), file_header(ident, version=2) + block(KIND_TYPES, types()) +
          block(KIND_VARS, main_vars))
    write(os.path.join(out, "firstkind.sdb"), file_header(ident, kind=2) + block(KIND_TYPES, types()) +
          block(KIND_VARS, main_vars))
    write(os.path.join(out, "novars.sdb"), file_header(ident) + block(KIND_TYPES, types()))
    write(os.path.join(out, "notypes.sdb"), file_header(ident) + block(KIND_VARS, main_vars))
    write(os.path.join(out, "zerovars.sdb"), file_header(ident) + block(KIND_TYPES, types()) + block(KIND_VARS, []))
    # Counts and lengths near 2^64: they must neither wrap nor allocate.
    huge = 0xFFFFFFFFFFFFFFF0
    write(os.path.join(out, "hugecount.sdb"), file_header(ident) + block(KIND_TYPES, types()) +
          struct.pack("<QQQQ", KIND_VARS, 32, 0, huge))
    write(os.path.join(out, "hugeblock.sdb"), file_header(ident) + struct.pack("<QQQQ", 17, huge, 0, 0) +
          block(KIND_TYPES, types()) + block(KIND_VARS, main_vars))
    write(os.path.join(out, "hugeheader.sdb"), file_header(ident, header_length=huge) + block(KIND_TYPES, types()))
    write(os.path.join(out, "hugedims.sdb"), file_header(ident) +
          block(KIND_TYPES, [type_record(CLASS_ARRAY, 4, "A", struct.pack("<QQ", 0, huge))]) +
          block(KIND_VARS, main_vars))
    write(os.path.join(out, "hugetype.sdb"), file_header(ident) +
          block(KIND_TYPES, [struct.pack("<QQQQH", KIND_TYPE, huge, 2, 2, 4) + b"INT\0"]) +
          block(KIND_VARS, [var_head(0, ord("w"), 0, 0, "x")]))
    write(os.path.join(out, "zeroblock.sdb"), file_header(ident) + struct.pack("<QQQQ", 17, 0, 0, 0) +
          block(KIND_TYPES, types()))
    write(os.path.join(out, "empty.sdb"), b"")


def legacy_header(project_id, header_length, body, crc=None, size=None, kind=KIND_FILE, version=1):
    """A header of 32, 40 or 48 bytes; crc and size None: computed (the CRC over the file with the
    header zeroed)."""
    total = header_length + len(body)
    size_v = total if size is None else size
    head = struct.pack("<QQQQ", kind, header_length, version, project_id)
    if header_length >= 40:
        head += struct.pack("<Q", 0)
    if header_length >= 48:
        head += struct.pack("<Q", size_v)
    if header_length >= 40:
        crc_v = zlib.crc32(bytes(header_length) + body) if crc is None else crc
        head = head[:32] + struct.pack("<Q", crc_v) + head[40:]
    return head + body


def legacy_other_type(kind, payload):
    # another kind's type record: its length counts from its start
    return struct.pack("<QQQQH", kind, 34 + len(payload), 0, 0, 0) + payload


def legacy_types():
    return [
        type_record(2, 2, "INT"),
        type_record(1, 1, "BOOL"),
        type_record(CLASS_STRUCT, 8, "ST_Motor", struct_extra([(0, 0, "speed"), (1, 2, "on")])),
        type_record(CLASS_ARRAY, 160, "ARR_Motors", array_extra(2, [(0, 9), (1, 2)])),
        legacy_other_type(7, b"\x01\x02\x03"),
        type_record(4, 4, "DINT"),
        type_record(CLASS_ARRAY, 40, "ARR_Dints", array_extra(5, [(1, 10)])),
        type_record(13, 4, "E_Mode", struct.pack("<Q", 3)),
    ]


def legacy_project(path, project_id, fillers):
    # a valid legacy file of the project id; fillers extra variables make it as large as needed
    # plus a 200-byte structure "big" at area 1, offset 0x400
    fill = [var_head(1, ord("b"), 0, 0x1000 + 2 * i, "fill%06d" % i) for i in range(fillers)]
    big_type = type_record(CLASS_STRUCT, 200, "ST_Big", struct_extra([(5, 0, "a")]))
    big = var_head(8, ord("b"), 1, 0x400, "big")
    write(path, legacy_header(project_id, 48, block(KIND_TYPES, legacy_types() + [big_type]) +
                              block(KIND_VARS, legacy_vars() + [big] + fill)))


def legacy_vars():
    return [
        var_head(0, ord("b"), 1, 0x10, "abc"),
        var_head(5, ord("r"), 2, 0x20, "ABD"),
        var_head(1, ord("w"), 0, 0x30, "Ab"),
        var_head(2, ord("b"), 1, 0x40, "motor"),
        var_head(3, ord("b"), 1, 0x80, "motors"),
        var_head(6, ord("b"), 1, 0x100, "dints"),
        other_var_record(b"zz"),
        var_head(0, ord("n"), 0, 0x200, "abc"),
    ]


def legacy_fixtures(out):
    ident = 0x1122334455667788
    other_block = block(17, [b"\xAA" * 8], count=1)
    good_vars = legacy_vars()
    body = other_block + block(KIND_TYPES, legacy_types()) + other_block + block(KIND_VARS, good_vars)
    write(os.path.join(out, "h32.sdb"), legacy_header(ident, 32, body))
    write(os.path.join(out, "h40.sdb"), legacy_header(ident, 40, body, crc=0xDEADBEEF))
    write(os.path.join(out, "h48.sdb"), legacy_header(ident, 48, body))
    write(os.path.join(out, "h48zerocrc.sdb"), legacy_header(ident, 48, body, crc=0))
    write(os.path.join(out, "h48zerosize.sdb"), legacy_header(ident, 48, body, crc=0x1234, size=0))
    write(os.path.join(out, "badcrc.sdb"), legacy_header(ident, 48, body, crc=zlib.crc32(b"other")))
    write(os.path.join(out, "badsize.sdb"), legacy_header(ident, 48, body, crc=0, size=12345))
    # a header size of no defined layout, the body behind it
    write(os.path.join(out, "h36.sdb"), struct.pack("<QQQQ", KIND_FILE, 36, 1, ident) + bytes(4) + body)
    write(os.path.join(out, "kind2.sdb"), legacy_header(ident, 32, body, kind=2))
    write(os.path.join(out, "variant2.sdb"), legacy_header(ident, 32, body, version=2))
    write(os.path.join(out, "beyond.sdb"), legacy_header(ident, 32, block(KIND_TYPES, legacy_types()) +
                                                          block(KIND_VARS, good_vars[:2], count=3)))
    nonul = struct.pack("<QQQQHHQH", KIND_VAR, 46 + 3, 0, 0, ord("b"), 0, 0, 3) + b"abc"
    write(os.path.join(out, "nonul.sdb"), legacy_header(ident, 32, block(KIND_TYPES, legacy_types()) +
                                                         block(KIND_VARS, [nonul])))
    write(os.path.join(out, "typerange.sdb"), legacy_header(ident, 32, block(KIND_TYPES, legacy_types()) +
                                                             block(KIND_VARS, [var_head(99, ord("b"), 0, 0, "x")])))
    selfish = [type_record(2, 2, "INT"), type_record(CLASS_ARRAY, 8, "A_self", array_extra(1, [(0, 3)]))]
    write(os.path.join(out, "selfarray.sdb"), legacy_header(ident, 32, block(KIND_TYPES, selfish) +
                                                             block(KIND_VARS, [var_head(1, ord("b"), 0, 0, "x")])))
    loop = [type_record(CLASS_ARRAY, 8, "A", array_extra(1, [(0, 1)])),
            type_record(CLASS_ARRAY, 8, "B", array_extra(0, [(0, 1)]))]
    write(os.path.join(out, "looparray.sdb"), legacy_header(ident, 32, block(KIND_TYPES, loop) +
                                                             block(KIND_VARS, [var_head(0, ord("b"), 0, 0, "x")])))
    member = [type_record(CLASS_STRUCT, 2, "S", struct_extra([(42, 0, "m")]))]
    write(os.path.join(out, "memberrange.sdb"), legacy_header(ident, 32, block(KIND_TYPES, member) +
                                                               block(KIND_VARS, [var_head(0, ord("b"), 0, 0, "x")])))
    hugecount = legacy_header(ident, 32, block(KIND_TYPES, legacy_types()) + struct.pack("<QQQQ", KIND_VARS, 32, 0,
                                                                                          0xFFFFFFFFFFFFFFF0))
    write(os.path.join(out, "hugecount.sdb"), hugecount)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--legacy-project":
        legacy_project(sys.argv[2], int(sys.argv[3], 0), int(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[1] == "--legacy":
        legacy_fixtures(sys.argv[2])
    elif len(sys.argv) == 2:
        fixtures(sys.argv[1])
    else:
        sys.exit(__doc__)
