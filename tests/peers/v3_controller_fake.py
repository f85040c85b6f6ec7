#!/usr/bin/env python3
"""A V3 controller on loopback, written from the protocol description only, for the client
library's V3 connection tests.

Transport: one TCP connection; every message in both directions is a u32 length (little-endian)
and the message. A message is a 20-byte service header (u16 protocol id 0xCD55, u16 header size 16,
u16 group, u16 service, u32 session, u32 content size, u16 group high, u16 reserved) and binary tags
(tests/peers/btag_peer.py). A big-endian controller writes header and integers big-endian; the
UTF-16 names of its identification stay little-endian.

Every request is checked: header, tag alignment (tags on multiples of 4, contents on multiples of 4
or 2 past one for offset-2 tags), contents padded to 4, strings NUL-terminated and zero-filled, the
client type tag 0x59500000 | type. Each check that fails is reported.

Usage: v3_controller_fake.py SCENARIO_JSON
  Prints "PORT <n>" when listening; after the client closes, prints one JSON line
  {"errors": [...], "requests": [[group, service], ...], "users": {...}, "apps": [...]}.

Scenario keys (all optional): big_endian, auth (0, 1, 2 or above), cs_error (create-session
TAG_ERROR), rts_core ("a.b.c.d"), client_type, user, password, scramble_key (32 characters),
login_results (list, one per final login step, then login_result), no_result (login reply without
tag 32), needs_user (login answers 70 until a user was added), policy (AddUser answers 78 for
passwords shorter than this), ident (dict tag -> hex content replacing identification tags),
apps (list of {name, state, forced, boot}), reset_keeps, reset_refuse, opmode, no_opmode,
files (name -> hex), announce (size announced for an upload), chunk (upload chunk length), listing
(list of [name, is_dir]), page (entries per listing reply), repeat_handle,
setmode_result, no_reset_origin, reset_origin_names, symbol_set_id, wrong_reply ("g,s" -> [g, s]),
key_file (the controller's RSA key is kept there and reused),
devsvc (answers the session services as the device service of this system does),
roots (root node names), children (node name -> list of ["node", name] or ["leaf", name, class,
access, size, interface, type node(, address base, attributes)]), sym_page (entries per browse
reply), stuck (nodes that always answer 27), types (type node -> {class, size, mem, elem, dims,
bounds[6]} for arrays, {class, size, mem, members [[name, class, size, node, offset]], count, name}
for structures, {class, size} otherwise), addresses (symbol name -> mapped address text),
vars (variable name -> {class, size, value hex}; other names are refused with vl_refuse, default 15),
vl_extend (the controller keeps one list over several define requests), vl_cap (variables answered
per define request, then 27), vl_room (value bytes per read reply; larger values go in pieces),
vl_take (bytes taken of each written piece), vl_changed (names whose first byte counts up before
each data-change read, which reports them),
vl_read_result (result of every read reply).
"""
import importlib.util
import json
import os
import socket
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
def _load(name):
    """A peer module beside this file, loaded by its path."""
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bt = _load("btag_peer")
moni = _load("v3_fake_monitoring")
fake_apps = _load("v3_fake_apps")
fake_backup = _load("v3_fake_backup")

TAG_ERROR = 0xFF7F
LOGIN_RESULT = 0xFF82
TOP = None

# Tags whose content starts 2 bytes past a multiple of 4: (group, service, parent, tag).
OFFSET2 = {(2, 1, TOP, 1), (1, 2, 0x81, 0x10), (12, 9, TOP, 0x10), (2, 18, 0x81, 0x10), (2, 41, 0x81, 0x10)}
OFFSET2 |= {(8, s, TOP, 1) for s in (2, 5, 14, 15)} | {(8, s, TOP, 11) for s in (12, 16, 17, 18)}
OFFSET2 |= {(9, 8, TOP, 0x30), (9, 7, TOP, 0x3C), (9, 1, TOP, 0x19)}
# Tags holding a string.
STRINGS = {(9, 10, TOP, 0x21), (9, 4, TOP, 0x21)} | {(1, 10, 0x83, t) for t in (65, 66, 67, 68, 69)} | {(2, 1, TOP, 1), (1, 2, 0x81, 0x10), (12, 9, TOP, 0x10), (2, 41, 0x81, 0x10)}
STRINGS |= {(8, s, TOP, 1) for s in (2, 5, 14, 15)} | {(8, s, TOP, 11) for s in (12, 16, 17, 18)}
OFFSET2 |= fake_apps.OFFSET2
STRINGS |= fake_apps.STRINGS


def scramble(password, challenge, key):
    work = password.encode()[:63] + b"\0"
    work += b"\0" * (64 - len(work))
    n = max(len(password.encode()[:63]) + 1, 32)
    n = (n + 3) // 4 * 4
    pattern = [challenge & 0xFF, 0, 0, 0]
    return bytes(work[j] ^ ((ord(key[j % 32]) + pattern[j % 4]) & 0xFF) for j in range(n))


class Tag:
    def __init__(self, tag_id, start, content_start, content, children=None):
        self.id, self.start, self.content_start, self.content, self.children = tag_id, start, content_start, content, children


def parse(body, pos, end, depth, errors):
    tags = []
    while pos < end:
        if pos % 4:
            errors.append("tag at body offset %d not on a multiple of 4" % pos)
            return tags
        tag_id, p = bt.read_number(body, pos, end, len(body))
        size, p = bt.read_number(body, p, end, len(body))
        if size > end - p:
            errors.append("tag 0x%x: content beyond its parent" % tag_id)
            return tags
        if bt.is_data(tag_id):
            tags.append(Tag(tag_id, pos, p, bytes(body[p:p + size])))
        else:
            tags.append(Tag(tag_id, pos, p, b"", parse(body, p, p + size, depth + 1, errors)))
        pos = p + size
    return tags


class Controller:
    def __init__(self, sc):
        self.sc = sc
        self.E = ">" if sc.get("big_endian") else "<"
        self.errors = []
        self.requests = []
        self.session = 0x1234ABCD
        self.users = {}
        if sc.get("user") is not None:
            self.users[sc["user"]] = sc.get("password", "")
        self.login_results = list(sc.get("login_results", []))
        self.apps = [dict(a) for a in sc.get("apps", [])]
        self.app_sessions = {}
        self.next_app_session = 100
        self.opmode = sc.get("opmode", 2)
        self.challenge = b""
        self.key = None
        self.auth = sc.get("auth", 0)
        self.files = {k: bytes.fromhex(v) for k, v in sc.get("files", {}).items()}
        self.transfer = None
        self.file_ops, self.closes, self.chunks, self.listing_requests = [], [], [], []
        self.browses, self.type_requests, self.type_continuations = [], [], []
        self.vars = {k: bytearray(bytes.fromhex(v.get("value", "")) or bytes(v["size"])) for k, v in sc.get("vars", {}).items()}
        self.var_class = {k: v["class"] for k, v in sc.get("vars", {}).items()}
        self.handles = {k: 0x100 + i for i, k in enumerate(sorted(self.vars))}
        self.lists, self.list_flags, self.next_list = {}, {}, 1
        self.defines, self.reads, self.writes, self.deletes, self.removes = [], [], [], [], []
        self.recalled = []
        self.moni = moni.Monitoring(self)
        self.fake_apps = fake_apps.Applications(self)
        self.fake_backup = fake_backup.Backup(self)

    # ---- helpers ----
    def u16(self, v):
        return struct.pack(self.E + "H", v)

    def u32(self, v):
        return struct.pack(self.E + "I", v)

    def get_u32(self, b, off=0):
        return struct.unpack_from(self.E + "I", b, off)[0] if len(b) >= off + 4 else None

    def data(self, tag_id, content):
        d = bt.Data(tag_id, 4, 1)
        d.content = bytearray(content + b"\0" * (-len(content) % 4))
        return d

    def nested(self, tag_id, children):
        c = bt.Complex(tag_id, 4, 1)
        c.children = children
        return c

    def find(self, tags, *path):
        for t in tags:
            if t.id == path[0]:
                return t if len(path) == 1 else self.find(t.children or [], *path[1:])
        return None

    def check(self, g, s, tags, parent=TOP):
        for t in tags:
            key = (g, s, parent, t.id)
            if t.children is not None:
                if t.content_start % 4:
                    self.errors.append("nested tag 0x%x content not aligned" % t.id)
                self.check(g, s, t.children, t.id)
                continue
            want = 2 if key in OFFSET2 else 0
            if t.content_start % 4 != want:
                self.errors.append("group %d service %d tag 0x%x content at %d mod 4, expected %d" %
                                   (g, s, t.id, t.content_start % 4, want))
            if len(t.content) % 4 != (4 - want) % 4 and not (want == 0 and len(t.content) % 4 == 0):
                self.errors.append("tag 0x%x content of %d bytes not padded" % (t.id, len(t.content)))
            if key in STRINGS:
                nul = t.content.find(b"\0")
                if nul < 0 or any(t.content[nul:]):
                    self.errors.append("tag 0x%x string not NUL-terminated and zero-filled" % t.id)

    def text(self, t):
        return t.content.split(b"\0", 1)[0].decode() if t is not None else None

    # ---- services ----
    def identification(self):
        sc, out = self.sc, []
        ident = {int(k): bytes.fromhex(v) for k, v in sc.get("ident", {}).items()}

        def name(text):
            raw = text.encode("utf-16-le")
            return self.u32(len(raw)) + raw + b"\0\0"

        core = [int(x) for x in sc.get("rts_core", "3.5.17.0").split(".")]
        defaults = {
            1: self.u32(0x1006) + self.u32(0x10060001) + self.u32(0x03050F0A),
            2: name("FakeDevice"), 3: name("FakeVendor"), 4: name("fake-node"),
            6: self.u32((core[0] << 24) | (core[1] << 16) | (core[2] << 8) | core[3]),
            7: self.u32(0x21), 8: self.u16(4),
            9: self.u16(6) + b"SN-123",
            10: self.u16(2) + self.u32(0xC0000201) + self.u32(0xFFFFFF00) + self.u32(0xC6336401) + self.u32(0xFFFF0000),
        }
        for k in sorted(defaults):
            if k not in ident:
                out.append(self.data(k, defaults[k]))
        for k in sorted(ident):  # as given, unpadded, after the others
            d = bt.Data(k, 4, 1)
            d.content = bytearray(ident[k])
            out.append(d)
        return out

    def create_session(self, tags):
        n = self.find(tags, 0x83)
        if n is None:
            self.errors.append("create session without tag 131")
        else:
            t64 = self.find(n.children, 64)
            v = self.get_u32(t64.content) if t64 else None
            want = 0x59500000 | self.sc.get("client_type", 0)
            if v != want:
                self.errors.append("tag 64 is %r, expected 0x%x" % (v, want))
            if self.text(self.find(n.children, 69)) != "3.5.21.30":
                self.errors.append("tag 69 is not 3.5.21.30")
        t70 = self.find(tags, 70)
        if t70 is None or self.get_u32(t70.content) != 3:
            self.errors.append("tag 70 is not 3")
        if "cs_error" in self.sc:
            return [self.data(TAG_ERROR, self.u16(self.sc["cs_error"]))]
        if self.sc.get("devsvc"):
            return [self.data(0x21, self.u32(self.session)), self.data(0x46, self.u32(0))]
        return [self.data(70, self.u32(self.auth)), self.data(33, self.u32(self.session))]

    def public_pem(self):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import rsa
        if self.key is None:
            # A key file given by the test keeps one key for all its fakes: making one takes long.
            path = self.sc.get("key_file")
            if path and os.path.exists(path):
                with open(path, "rb") as f:
                    self.key = serialization.load_pem_private_key(f.read(), password=None)
            else:
                self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
                if path:
                    with open(path + ".tmp", "wb") as f:
                        f.write(self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption()))
                    os.replace(path + ".tmp", path)
        return self.key.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo)

    def decrypt_block(self, blob):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding
        try:
            block = self.key.decrypt(blob, padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()),
                                                        algorithm=hashes.SHA256(), label=None))
        except Exception as e:  # noqa: BLE001 - any failure is a finding
            self.errors.append("tag 17/18 does not decrypt: %s" % e)
            return None
        if len(block) != 60:
            self.errors.append("password block of %d bytes, expected 60" % len(block))
            return None
        plain = bytes(b ^ (self.challenge[i] if i < len(self.challenge) else 0) for i, b in enumerate(block))
        pw, _, rest = plain.partition(b"\0")
        if any(rest):
            self.errors.append("password block not zero-filled")
        return pw.decode(errors="replace")

    def final_login_result(self, user, password):
        if self.login_results:
            return self.login_results.pop(0)
        if "login_result" in self.sc:
            return self.sc["login_result"]
        if self.sc.get("needs_user") and not self.users:
            return 70
        if self.users.get(user) == password:
            return 0
        return 25

    def login(self, tags):
        sc = self.sc
        if self.auth == 2:
            step = self.get_u32(self.find(tags, 37).content) if self.find(tags, 37) else None
            if step == 1:
                self.challenge = os.urandom(32)
                return [self.data(39, self.public_pem()), self.data(38, self.challenge),
                        self.nested(LOGIN_RESULT, [self.data(32, self.u16(sc.get("step1_result", 10)))])]
            n = self.find(tags, 0x81)
            user = self.text(self.find(n.children, 0x10)) if n else None
            blob = self.find(n.children, 17) if n else None
            password = self.decrypt_block(blob.content) if blob else None
            items = [] if sc.get("no_result") else [self.data(32, self.u16(self.final_login_result(user, password)))]
            return [self.nested(LOGIN_RESULT, items + [self.data(36, self.u32(0x55))])]
        user = password = None
        if self.auth == 1:
            t34, t35 = self.find(tags, 34), self.find(tags, 35)
            if t34 is None or self.get_u32(t34.content) != 1 or t35 is None:
                self.errors.append("login method 1 without tags 34 = 1 and 35")
            n = self.find(tags, 0x81)
            user = self.text(self.find(n.children, 0x10)) if n else None
            block = self.find(n.children, 17).content if n and self.find(n.children, 17) else b""
            challenge = self.get_u32(t35.content) if t35 else 0
            for u, p in self.users.items():
                if u == user and scramble(p, challenge, sc["scramble_key"]) == block[:len(scramble(p, challenge, sc["scramble_key"]))]:
                    password = p
            if password is None:
                password = "\x00wrong"
        elif tags:
            self.errors.append("login method 0 with tags")
        elif self.users and sc.get("user") is None:
            user, password = next(iter(self.users.items()))  # method 0 carries no credentials
        else:
            user, password = sc.get("user"), sc.get("password", "")
        items = []
        if not sc.get("no_result"):
            items.append(self.data(32, self.u16(self.final_login_result(user, password))))
        if sc.get("devsvc"):
            items += [self.data(0x24, self.u32(0x55)), self.data(0x21, self.u32(self.session))]
        else:
            items += [self.data(33, self.u32(self.session)), self.data(36, self.u32(0x55))]
        return [self.nested(LOGIN_RESULT if not sc.get("login_130") else 130, items)]

    def add_user(self, tags):
        method = self.get_u32(self.find(tags, 34).content)
        step = self.get_u32(self.find(tags, 37).content)
        if step == 1:
            if method == 2:
                self.challenge = os.urandom(32)
                return [self.data(40, self.challenge), self.data(39, self.public_pem()), self.data(TAG_ERROR, self.u16(10))]
            self.challenge16 = 0xBEEF
            return [self.data(41, self.u16(self.challenge16)), self.data(TAG_ERROR, self.u16(10))]
        user = self.text(self.find(tags, 0x10))
        blob = self.find(tags, 0x81)
        blob = self.find(blob.children, 18) if blob else None
        if method == 2:
            password = self.decrypt_block(blob.content) if blob else None
        elif method == 1:
            password = None
            for guess in self.sc.get("new_passwords", []):
                if scramble(guess, self.challenge16, self.sc["scramble_key"]) == blob.content[:len(scramble(guess, 0, "x" * 32))]:
                    password = guess
        else:
            password = "" if blob and not any(blob.content) else None
        if password is None:
            return [self.data(TAG_ERROR, self.u16(25))]
        if method != 0 and len(password) < self.sc.get("policy", 0):
            return [self.data(TAG_ERROR, self.u16(78))]
        self.users[user] = password
        return [self.data(TAG_ERROR, self.u16(0))]

    def file_service(self, s, tags):
        sc = self.sc
        self.file_ops.append([s] + [self.text(t) for t in tags if t.id in (1, 11)])
        if s == 5:
            name = self.text(self.find(tags, 1))
            if name not in self.files:
                return [self.nested(0x84, [self.data(8, self.u16(1))])]
            data = self.files[name]
            announced = sc.get("announce", len(data))
            self.transfer = {"handle": 0x4711, "data": data, "pos": 0, "name": name}
            return [self.nested(0x84, [self.data(2, self.u32(0) + self.u32(announced)), self.data(3, self.u32(0x4711)),
                                       self.data(8, self.u16(0))])]
        if s == 7:
            t5 = self.find(tags, 5)
            tr = self.transfer
            if tr is None or t5 is None or self.get_u32(t5.content) != tr["handle"]:
                return [self.data(8, self.u16(1))]
            chunk = tr["data"][tr["pos"]:tr["pos"] + sc.get("chunk", 1000)]
            tr["pos"] += len(chunk)
            last = tr["pos"] >= len(tr["data"])
            return [self.data(6, self.u32(len(chunk))), self.data(7 if last else 5, chunk), self.data(8, self.u16(0))]
        if s == 2:
            name = self.text(self.find(tags, 1))
            info = self.find(tags, 2).content
            crc, size = self.get_u32(info), self.get_u32(info, 4)
            self.transfer = {"handle": 0x815, "name": name, "crc": crc, "size": size, "data": b""}
            return [self.nested(0x84, [self.data(3, self.u32(0x815)), self.data(8, self.u16(0))])]
        if s == 4:
            tr = self.transfer
            length = self.get_u32(self.find(tags, 6).content)
            t5 = self.find(tags, 5)
            if tr is None or self.get_u32(t5.content) != tr["handle"] or len(t5.content) < 4 + length:
                return [self.data(5, self.u16(1))]
            tr["data"] += t5.content[4:4 + length]
            self.chunks.append(length)
            return [self.data(5, self.u16(0))]
        if s in (8, 9):
            self.closes.append(s)
            tr, self.transfer = self.transfer, None
            t7 = self.find(tags, 7)
            if tr is None or t7 is None or self.get_u32(t7.content) != tr["handle"]:
                return [self.data(7, self.u16(1))]
            if t7.content[4:].split(b"\0", 1)[0].decode() != tr["name"] or any(t7.content[4:].split(b"\0", 1)[1]):
                self.errors.append("close request without the file name and zero fill")
            if s == 8 and "crc" in tr:
                if len(tr["data"]) != tr["size"] or zlib.crc32(tr["data"]) != tr["crc"]:
                    self.errors.append("downloaded %d bytes, crc %x; announced %d, %x" %
                                       (len(tr["data"]), zlib.crc32(tr["data"]), tr["size"], tr["crc"]))
                self.files[tr["name"]] = tr["data"]
            return [self.data(7, self.u16(0))]
        if s == 12:
            self.listing_requests.append(len(tags))
            t12 = self.find(tags, 12)
            start = self.get_u32(t12.content) - 0x100 if t12 else 0
            entries = sc.get("listing", [])
            page = sc.get("page", 100)
            blocks = []
            for i, (name, is_dir) in enumerate(entries[start:start + page]):
                blocks.append(self.nested(0x90, [self.data(14, name.encode() + b"\0"),
                                                 self.data(15, self.u32(0) * 4 + self.u32(2 if is_dir else 0)),
                                                 self.data(17, self.u32(start + i + 40))]))
            if start + page < len(entries):
                handle = 0x100 if sc.get("repeat_handle") else 0x100 + start + page
                blocks.append(self.nested(0x90, [self.data(31, self.u32(handle)), self.data(8, self.u16(27))]))
            return [self.nested(0x8D, blocks)]
        if s in (14, 15, 16, 17, 18):
            return [self.data(8, self.u16(0))]
        return [self.data(TAG_ERROR, self.u16(0x302))]

    def name_tag(self, tag_id, name):
        raw = name.encode() + b"\0"
        return self.data(tag_id, self.u16(len(raw)) + raw)

    def leaf(self, name, cls, access, size, iface=None, node=None):
        raw = name.encode() + b"\0"
        body = self.u16(len(raw)) + self.u32(cls) + self.u32(access) + self.u32(size) + raw
        body += b"\0" * (-len(body) % 4)
        if iface is not None:
            body += self.u32(iface) + self.u32(node)
        return self.data(0x31, body)

    def var_reply(self, name, data):
        return self.data(0x1D, self.u32(0) + bytes(data))

    def varlist_service(self, s, tags):
        sc = self.sc
        if s == 1:
            t10, t13 = self.find(tags, 0x10), self.find(tags, 0x13)
            if t10 is not None:
                lid = self.get_u32(t10.content)
            else:
                lid, self.next_list = self.next_list, self.next_list + 1
                self.lists[lid] = []
                self.list_flags[lid] = self.get_u32(t13.content) if t13 else 0
            names = [t.content[2:].split(b"\0", 1)[0].decode() for t in tags if t.id == 0x19]
            self.defines.append([lid, len(names), self.get_u32(self.find(tags, 0x18).content), t10 is not None])
            taken = names[:sc.get("vl_cap", len(names))]
            flags = self.list_flags[lid] | (0x10 if sc.get("vl_extend") else 0)
            out = [self.data(0x10, self.u32(lid)), self.data(0x13, self.u32(flags))]
            for name in taken:
                if name in self.vars:
                    self.lists[lid].append(name)
                    out.append(self.data(0x1B, self.u32(self.var_class[name]) + self.u32(len(self.vars[name])) +
                                         self.u32(self.handles[name])))
                else:
                    self.lists[lid].append(None)
                    out.append(self.data(0x1C, self.u16(sc.get("vl_refuse", 15))))
            return out + [self.data(0x14, self.u16(27 if len(taken) < len(names) else 0))]
        if s == 2:
            self.deletes.append(self.get_u32(self.find(tags, 0x10).content))
            return [self.data(0x14, self.u16(0))]
        if s == 11:
            lid = self.get_u32(self.find(tags, 0x10).content)
            gone = [self.get_u32(t.content) for t in tags if t.id == 0x1F]
            self.removes.append(gone)
            self.lists[lid] = [n for n in self.lists[lid] if n is None or self.handles[n] not in gone]
            return [self.data(0x14, self.u16(0))]
        if s == 3:
            return self.read_list(tags)
        if s == 4:
            return self.write_vars(tags)
        return [self.data(TAG_ERROR, self.u16(0x302))]

    def read_list(self, tags):
        sc = self.sc
        lid = self.get_u32(self.find(tags, 0x10).content)
        t13 = self.find(tags, 0x13)
        flags = self.get_u32(t13.content) if t13 else self.list_flags.get(lid, 0)
        names = self.lists.get(lid, [])
        t25, t45 = self.find(tags, 0x25), self.find(tags, 0x45)
        start = 0
        if t25 is not None:
            h = self.get_u32(t25.content)
            start = next(i for i, n in enumerate(names) if n is not None and self.handles[n] == h)
        off = self.get_u32(t45.content) if t45 is not None else 0
        selected = [self.get_u32(t.content) for t in tags if t.id == 0x1F]
        self.reads.append([lid, flags, start, off, len(selected)])
        if "vl_read_result" in sc:
            return [self.data(0x14, self.u16(sc["vl_read_result"]))]
        out = []
        if selected:
            by_handle = {v: k for k, v in self.handles.items()}
            return [self.var_reply(by_handle[h], self.vars[by_handle[h]]) for h in selected] + [self.data(0x14, self.u16(0))]
        if flags & 4:
            for name in sc.get("vl_changed", []):
                if name in names:
                    self.vars[name][0] = (self.vars[name][0] + 1) & 0xFF
                    out += [self.data(0x1F, self.u32(self.handles[name])), self.var_reply(name, self.vars[name])]
            return out + [self.data(0x14, self.u16(0))]
        room = sc.get("vl_room", 1 << 30)
        i = start
        while i < len(names):
            name = names[i]
            if name is None:
                i += 1
                continue
            v = self.vars[name]
            rest = len(v) - off
            if rest <= room:
                if off:
                    out.append(self.data(0x46, self.u32(rest)))
                out.append(self.var_reply(name, v[off:]))
                room -= rest
                i, off = i + 1, 0
                continue
            if not out:
                out += [self.data(0x46, self.u32(room)), self.var_reply(name, v[off:off + room])]
            return out + [self.data(0x14, self.u16(27))]
        return out + [self.data(0x14, self.u16(0))]

    def write_vars(self, tags):
        sc = self.sc
        take = sc.get("vl_take", 1 << 30)
        t10 = self.find(tags, 0x10)
        order = None
        if t10 is not None:
            names = [n for n in self.lists.get(self.get_u32(t10.content), []) if n is not None]
            first = self.get_u32(self.find(tags, 0x1F).content)
            order = names[next(i for i, n in enumerate(names) if self.handles[n] == first):]
        out, off, name, k = [], None, None, 0
        # Writes by name with recalled addresses: a name is answered with its address information
        # (0x26 before its result), which the next write sends instead of the name.
        t13 = self.find(tags, 0x13)
        recall = order is None and t13 is not None and self.get_u32(t13.content) & 0x1000
        named = False

        def result(code):
            if recall and named:
                out.append(self.data(0x26, b"\xa5\x5a" + name.encode() + b"\0"))
            out.append(self.data(0x20, self.u16(code)))
        for t in tags:
            if t.id == 0x21:
                name, named = self.text(t), True
            elif t.id == 0x26:
                if t.content[:2] != b"\xa5\x5a":
                    self.errors.append("address information not as given")
                name, named = t.content[2:].split(b"\0", 1)[0].decode(), False
                self.recalled.append(name)
            elif t.id == 0x45:
                off = self.get_u32(t.content)
            elif t.id == 0x1E:
                if order is not None:
                    name = order[k]
                m = self.get_u32(t.content)
                data = t.content[4:4 + m]
                v = self.vars.setdefault(name, bytearray(m))
                if off is None:
                    self.writes.append([name, 0, m, m])
                    if len(v) != m:
                        result(15)
                    else:
                        v[:] = data
                        result(0)
                    k += 1
                else:
                    got = min(m, take)
                    v[off:off + got] = data[:got]
                    self.writes.append([name, off, m, got])
                    out.append(self.data(0x46, self.u32(got)))
                    if off + got >= len(v):
                        result(0)
                        k += 1
                    off = None
        return out + [self.data(0x14, self.u16(0))]

    def symbol_service(self, s, tags):
        sc = self.sc
        if s in (1, 2, 3, 4, 11):
            return self.varlist_service(s, tags)
        if s == 7:
            out = [self.data(20, self.u16(0)), self.data(58, self.u32(sc.get("symbol_set_id", 0x77)))]
            for i, root in enumerate(sc.get("roots", [])):
                out += [self.name_tag(0x30, root), self.data(0x38, self.u32(0x500 + i) + bytes(range(16)))]
            return out
        if s == 8:
            t30 = self.find(tags, 0x30)
            name = t30.content[2:].split(b"\0", 1)[0].decode()
            start = self.get_u32(self.find(tags, 0x32).content)
            self.browses.append([name, start, self.get_u32(self.find(tags, 0x39).content)])
            entries = sc.get("children", {}).get(name, [])
            page = sc.get("sym_page", 1000)
            out = []
            for e in entries[start:start + page]:
                if e[0] == "node":
                    out.append(self.name_tag(0x30, e[1]))
                else:
                    out.append(self.leaf(*e[1:7]))
                    if len(e) > 7:
                        out += [self.data(0x1F, self.u32(e[7])), self.data(0x44, self.u32(e[8]))]
            more = start + page < len(entries) or name in sc.get("stuck", [])
            return out + [self.data(0x14, self.u16(27 if more else 0))]
        if s == 10:
            name = self.text(self.find(tags, 0x21))
            text = sc.get("addresses", {}).get(name, "").encode()
            return [self.data(0x3B, self.u16(len(text)) + text)]
        if s == 9:
            t33 = self.find(tags, 0x33).content
            node = self.get_u32(t33, 4)
            self.type_requests.append(node)
            t = sc.get("types", {}).get(str(node))
            if t is None:
                return [self.data(0x37, self.u16(1))]
            # A structure's members may come in two replies: "split" members first, then a
            # continuation ("cont") for the rest; "cont_repeat" names the same continuation again.
            cont = self.get_u32(self.find(tags, 0x32).content)
            self.type_continuations.append(cont)
            if cont != 0:
                if t.get("cont_repeat"):
                    return [self.data(0x37, self.u16(0)), self.nested(0xB4, [self.data(0x3D, self.u32(cont))])]
                inner = []
                for m in t["members"][t["split"]:]:
                    inner += [self.leaf(m[0], m[1], 3, m[2], 1, m[3]), self.data(0x42, self.u32(m[4]))]
                return [self.data(0x37, self.u16(0)), self.nested(0xB4, inner + [self.name_tag(0x3E, t.get("name", "ST"))])]
            inner = [self.data(0x35, self.u32(t["class"]))]
            if t["class"] == 26:
                b = t["bounds"]
                inner.append(self.data(0x36, self.u32(t["size"]) + self.u32(t.get("mem", t["size"])) + self.u32(t["elem"]) +
                                       self.u16(t["dims"]) + b"".join(struct.pack(self.E + "i", v) for v in b)))
            elif t["class"] == 28:
                members = t["members"]
                inner.append(self.data(0x36, self.u32(t["size"]) + self.u32(t.get("mem", t["size"])) +
                                       self.u32(t.get("count", len(members)))))
                for m in members[:t.get("split", len(members))]:
                    inner += [self.leaf(m[0], m[1], 3, m[2], 1, m[3]), self.data(0x42, self.u32(m[4]))]
                if "cont" in t:
                    inner.append(self.data(0x3D, self.u32(t["cont"])))
                else:
                    inner.append(self.name_tag(0x3E, t.get("name", "ST")))
            else:
                inner.append(self.data(0x36, self.u32(t["size"]) + self.u32(t["size"])))
            return [self.data(0x37, self.u16(0)), self.nested(0xB4, inner)]
        return [self.data(TAG_ERROR, self.u16(0x302))]

    def app_by_session(self, tags, *path):
        t = self.find(tags, *path)
        sess = self.get_u32(t.content) if t else None
        return self.app_sessions.get(sess)

    def app_service(self, s, tags):
        E = self.E
        if s == 1:
            name = self.text(self.find(tags, 1))
            app = next((a for a in self.apps if a["name"] == name), None)
            if app is None:
                return [self.nested(0x81, [self.data(16, self.u16(0x500))])]
            sess = self.next_app_session
            self.next_app_session += 1
            self.app_sessions[sess] = app
            code = bytes(range(16))
            data_guid = bytes.fromhex(self.sc["data_guid"]) if "data_guid" in self.sc else bytes(range(16, 32))
            return [self.nested(0x81, [self.data(16, self.u16(0) + self.u32(sess) + code + data_guid)])]
        if s == 2:
            t = self.find(tags, 0)
            self.app_sessions.pop(self.get_u32(t.content) if t else None, None)
            return [self.data(1, self.u16(0))]
        if s == 24:
            return [self.nested(0x81, [self.data(1, self.u16(0))] + [self.data(3, a["name"].encode() + b"\0") for a in self.apps])]
        if s == 20:
            app = self.app_by_session(tags, 0x81, 17)
            if app is None:
                return [self.data(TAG_ERROR, self.u16(1))]
            return [self.nested(0x82, [self.data(19, self.u16(0) + b"\0\0" + self.u32(app.get("state", 1)))])]
        if s in (16, 17):
            app = self.app_by_session(tags, 0x81, 17)
            if app is None:
                return [self.data(0, self.u16(1))]
            app["state"] = 1 if s == 16 else 2
            return [self.data(0, self.u16(0))]
        if s == 18:
            app = self.app_by_session(tags, 0x81, 17)
            t16 = self.find(tags, 0x81, 16)
            command = struct.unpack_from(E + "H", t16.content)[0] if t16 else None
            if self.sc.get("reset_refuse"):
                return [self.data(1, self.u16(self.sc["reset_refuse"]))]
            if app is None:
                return [self.data(1, self.u16(1))]
            if command == 2 and not self.sc.get("reset_keeps"):
                self.apps = [a for a in self.apps if a is not app]
            return [self.data(1, self.u16(0))]
        if s == 40:
            app = self.app_by_session(tags, 0)
            boot = app.get("boot", 0) if app else 1
            return [self.data(1, self.u16(0)), self.data(2, self.u16(boot) + self.u16(0))]
        if s == 41:
            return self.moni.app_info(tags)
        if s == 33:
            app = self.app_by_session(tags, 0x81, 17)
            if app and app.get("forced"):
                return [self.nested(0x81, [self.data(1, self.u16(0)), self.data(2, self.u32(1))])]
            return [self.nested(0x81, [])]
        return [self.data(TAG_ERROR, self.u16(0x302))]

    def device_service(self, s, tags):
        sc = self.sc
        if s == 1:
            return self.identification()
        if s == 10:
            return self.create_session(tags)
        if s == 2:
            return self.login(tags)
        if s == 3:
            return [self.data(0, self.u16(0))]
        if s == 7:
            if sc.get("no_opmode"):
                return [self.data(TAG_ERROR, self.u16(770))]
            return [self.data(84, self.u32(self.opmode))]
        if s == 6:
            r = sc.get("setmode_result", 0)
            if r == 0:
                self.opmode = self.get_u32(self.find(tags, 84).content)
            return [self.data(1, self.u16(r))]
        if s == 11:
            if sc.get("no_reset_origin"):
                return [self.data(TAG_ERROR, self.u16(770))]
            names = sc.get("reset_origin_names", ["User Management", "Certificates"])
            return [self.data(1, self.u16(0)), self.data(50, self.u32(3)), self.data(52, self.u32(7)),
                    self.nested(0x84, [self.data(53, self.u16(len(names)))] + [self.data(54, n.encode() + b"\0") for n in names])]
        if s == 4:
            return [self.data(1, self.u16(0)), self.data(51, self.u32(0))]
        return [self.data(TAG_ERROR, self.u16(0x302))]

    def handle(self, msg):
        E = self.E
        if len(msg) < 20:
            self.errors.append("message of %d bytes" % len(msg))
            return None
        proto, hsize, group, service, session, csize, ghigh, _ = struct.unpack_from(E + "HHHHIIHH", msg)
        self.requests.append([group, service])
        if proto != 0xCD55 or hsize != 16 or csize != len(msg) - 20 or ghigh != 0:
            self.errors.append("bad header %x %d %d/%d" % (proto, hsize, csize, len(msg) - 20))
        body = msg[20:]
        tags = parse(body, 0, len(body), 0, self.errors)
        self.check(group, service, tags)
        out = self.fake_apps.handle(group, service, tags)
        out = out if out is not None else self.fake_backup.handle(group, service, tags)
        if out is not None:
            pass  # boot applications, retain, information, settings, echo
        elif group == 1:
            out = self.device_service(service, tags)
        elif group == 2:
            out = self.app_service(service, tags)
        elif group == 8:
            out = self.file_service(service, tags)
        elif group == 12 and service == 9:
            out = self.add_user(tags)
        elif group == 9:
            out = self.symbol_service(service, tags)
        elif group == 27:
            out = self.moni.handle(service, tags)
        else:
            out = [self.data(TAG_ERROR, self.u16(0x302))]
        rg, rs = group | 0x80, service
        wrong = self.sc.get("wrong_reply", {}).get("%d,%d" % (group, service))
        if wrong:
            rg, rs = wrong
        payload = b"".join(bt.encode_tag(t) for t in out)
        header = struct.pack(E + "HHHHIIHH", 0xCD55, 16, rg, rs, session, len(payload), 0, 0)
        return header + payload


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def main():
    sc = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(30)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    ctl = Controller(sc)
    try:
        conn, _ = srv.accept()
        conn.settimeout(30)
        while True:
            head = recv_exact(conn, 4)
            if head is None:
                break
            msg = recv_exact(conn, struct.unpack("<I", head)[0])
            if msg is None:
                break
            try:
                reply = ctl.handle(msg)
            except Exception as e:  # noqa: BLE001 - reported, never silent
                ctl.errors.append("fake failed: %r" % e)
                reply = None
            reply = reply or b""
            conn.sendall(struct.pack("<I", len(reply)) + reply)
        conn.close()
    except socket.timeout:
        ctl.errors.append("time-out")
    print(json.dumps({"errors": ctl.errors, "requests": ctl.requests, "users": ctl.users,
                      "apps": [a["name"] for a in ctl.apps], "files": {k: v.hex() for k, v in ctl.files.items()},
                      "closes": ctl.closes, "chunks": ctl.chunks, "listing_requests": ctl.listing_requests,
                      "file_ops": ctl.file_ops, "browses": ctl.browses, "type_requests": ctl.type_requests,
                      "type_continuations": ctl.type_continuations,
                      "defines": ctl.defines, "reads": ctl.reads, "writes": ctl.writes, "deletes": ctl.deletes,
                      "removes": ctl.removes, "recalled": ctl.recalled, "values": {k: bytes(v).hex() for k, v in ctl.vars.items()},
                      "moni": ctl.moni.requests, "app_fake": ctl.fake_apps.report()}), flush=True)


if __name__ == "__main__":
    main()
