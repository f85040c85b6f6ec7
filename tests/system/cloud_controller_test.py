#!/usr/bin/python3
"""Cloud control of simulated controllers through the real gateway and the cloud peer: adding
controllers with a group, connecting, group subscriptions with their state notifications,
variable lists with change notifications and long reads, a dropped link, removing a group and
raw services. The controllers are XML simulations whose symbol file lies in the gateway's
symbol folder.

Usage: cloud_controller_test.py <binary> <test name>
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_link_test as L  # noqa: E402
from cloud_link_test import Setup, check, handshake, packet, u32  # noqa: E402
from cloud_link_test import tag as raw_tag  # noqa: E402
from cloud_session_test import ident  # noqa: E402

REQUEST, NOTIFICATION, RESPONSE = 0, 1, 2
PLC, VAR = 5, 6
INT = 4  # type code of INT


def tag(tag_id, content):
    """A data tag whose content is zero-filled inside the tag to a multiple of 4, as the server sends it."""
    return raw_tag(tag_id, content + b"\0" * ((-len(content)) % 4))


def u64(tag_id, value):
    return tag(tag_id, struct.pack("<Q", value))


def s(text):
    data = text.encode()
    return struct.pack("<H", len(data) + 1) + data + b"\0"


def symbol_file(n):
    nodes = "".join('<Node name="v%d" type="T_INT" access="ReadWrite" />\n' % i for i in range(n))
    return ('<?xml version="1.0" encoding="utf-8"?>\n<Symbolconfiguration xmlns="">\n<NodeList>\n' + nodes +
            '</NodeList>\n<TypeList>\n<TypeSimple name="T_INT" typeclass="Int" iecname="INT" size="2" swapsize="2" />\n'
            '</TypeList>\n</Symbolconfiguration>\n')


def controller(ref, project="plant.xml", timeout=5000, tries=3):
    """Tags of one simulated controller: IT_SIMULATION3 (6), 5000 ms, 3 tries, no wait, 20000 ms."""
    return (u64(4, ref) + tag(5, struct.pack("<5I", 6, timeout, tries, 0, 20000)) +
            tag(6, s("SymbolFilePath") + struct.pack("<I", 4) + s("symbols/")) +
            tag(6, s("Project") + struct.pack("<I", 4) + s(project)))


def entries(names, size=2):
    return b"".join(struct.pack("<II", INT, size) + s(n) for n in names)


def values(vals):
    return b"".join(struct.pack("<I", len(v)) + v for v in vals)


def value_runs(p):
    """(first index, [values]) per tag 70 of a value packet."""
    runs, first = [], 0
    for t, c in p.tags():
        if t == 69:
            first = struct.unpack("<I", c[:4])[0]
        elif t == 70:
            vals, pos = [], 0
            while pos + 9 <= len(c):
                n = struct.unpack_from("<I", c, pos + 5)[0]
                if pos + 9 + n > len(c) or (n == 0 and c[pos:pos + 9] == b"\0" * 9):
                    break
                vals.append(c[pos + 9:pos + 9 + n])
                pos += 9 + n
            runs.append((first, vals))
            first += len(vals)
    return runs


class Cloud:
    """A session on an established link: numbered requests, and every packet kept as it comes."""

    def __init__(self, setup, name=b"ctl"):
        self.s = setup
        self.conn = setup.peer.next_connection()
        handshake(setup, self.conn)
        self.request = 1000
        self.message = 0
        self.got = []
        self.name = name
        self.sid = self.connection_level(2, 1, ident(name)).tag(2)
        self.sid = struct.unpack("<I", self.sid)[0]

    def connection_level(self, group, service, body):
        self.request += 1
        self.conn.send_packet(packet(group, service, kind=REQUEST, body=body, request=self.request))
        return self.wait(lambda p: p.kind == RESPONSE and p.request == self.request and p.group == group)

    def send(self, group, service, body=b""):
        self.request += 1
        self.conn.send_packet(packet(group, service, kind=REQUEST, body=body, session=self.sid, message=self.message,
                                     ack=0xFFFFFFFF, request=self.request))
        self.message += 1
        return self.request

    def ask(self, group, service, body=b""):
        rid = self.send(group, service, body)
        return self.wait(lambda p: p.kind == RESPONSE and p.request == rid and p.group == group and p.service == service)

    def wait(self, pred, timeout=15.0):
        for p in self.got:
            if pred(p):
                self.got.remove(p)
                return p
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                _, op, payload, _ = self.conn.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
            except TimeoutError:
                break
            if op != 2:
                continue
            p = L.Packet(payload)
            if pred(p):
                return p
            self.got.append(p)
        check(False, "no awaited packet; got %s" % [(p.group, p.kind, p.service, p.result) for p in self.got], self.s.gateway)

    def collect(self, pred, seconds):
        """Every packet pred accepts within the time (kept ones first)."""
        out = [p for p in self.got if pred(p)]
        self.got = [p for p in self.got if not pred(p)]
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                _, op, payload, _ = self.conn.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
            except (TimeoutError, OSError):
                break
            if op == 2:
                p = L.Packet(payload)
                (out if pred(p) else self.got).append(p)
        return out


def setup(n_vars=10):
    st = Setup()
    os.makedirs(os.path.join(st.d, "symbols"), exist_ok=True)
    with open(os.path.join(st.d, "symbols", "plant.xml"), "w") as f:
        f.write(symbol_file(n_vars))
    with open(os.path.join(st.d, "secret.xml"), "w") as f:
        f.write(symbol_file(3))
    return st


def connect(c, ref):
    a = c.ask(PLC, 4, u64(4, ref))
    check(a.result == 0 and a.tag(7) is not None, "connect %d: %d %r" % (ref, a.result, a.tags()), c.s.gateway)


# ---------------------------------------------------------------- tests

def test_add_connect_group_notify():
    """Add with a group, duplicate, connect twice, group subscription notifications, unsubscribe."""
    st = setup()
    try:
        c = Cloud(st)
        a = c.ask(PLC, 2, u64(3, 50) + controller(1) + controller(2))
        check(a.result == 0 and a.session == c.sid, "add %d" % a.result, st.gateway)
        a = c.ask(PLC, 2, controller(3) + controller(3))
        check(a.result == 18, "same reference twice: %d" % a.result, st.gateway)
        connect(c, 1)
        connect(c, 1)
        rid = c.send(PLC, 9, u64(3, 50) + u32(9, 1))
        a = c.wait(lambda p: p.kind == RESPONSE and p.request == rid)
        check(a.result == 0, "group notify %d" % a.result, st.gateway)

        def running(ref):
            return lambda p: (p.kind == NOTIFICATION and p.service == 9 and p.request == rid and p.tag(4) is not None and
                              struct.unpack("<Q", p.tag(4))[0] == ref and struct.unpack("<H", p.tag(10)[:2])[0] == 4)
        for ref in (1, 2):
            n = c.wait(running(ref))
            check(n.group == PLC and n.tag(7) is not None, "running notification of %d" % ref, st.gateway)
        repeated = c.collect(lambda p: p.kind == NOTIFICATION and p.request == rid and
                             struct.unpack("<H", p.tag(10)[:2])[0] == 4, 1.5)
        check(not repeated, "a repeated state is not sent", st.gateway)
        a = c.ask(PLC, 9, u64(3, 50) + u32(9, 0))
        check(a.result == 0, "unsubscribe %d" % a.result, st.gateway)
        for expected in (0, 0):
            a = c.ask(PLC, 5, u64(4, 1))
            check(a.result == expected, "disconnect %d" % a.result, st.gateway)
        a = c.ask(PLC, 4, u64(0, 1))
        check(a.result == 2563, "connect without reference: %d" % a.result, st.gateway)
    finally:
        st.close()


def test_variables_changes_and_long_read():
    """Define (rate 100), write 3, 4, 5, 9 -> one notification in two runs; append; 2566; a 4,000 read."""
    st = setup(4000)
    try:
        c = Cloud(st)
        check(c.ask(PLC, 2, controller(1)).result == 0, "add", st.gateway)
        connect(c, 1)
        names = ["v%d" % i for i in range(10)]
        rid_define = c.send(VAR, 1, u64(4, 1) + u64(64, 7) + u32(65, 100) + u32(67, 10) + tag(68, entries(names)))
        check(c.wait(lambda p: p.kind == RESPONSE and p.request == rid_define).result == 0, "define", st.gateway)
        time.sleep(0.5)
        c.collect(lambda p: p.group == VAR and p.kind == NOTIFICATION, 0.3)
        w = ["v3", "v4", "v5", "v9"]
        a = c.ask(VAR, 4, u64(4, 1) + u32(67, 4) + tag(68, entries(w)) +
                  tag(71, values([struct.pack("<h", v) for v in (33, 44, 55, 99)])))
        check(a.result == 0, "write %d" % a.result, st.gateway)
        n = c.wait(lambda p: p.group == VAR and p.kind == NOTIFICATION and p.tag(69) is not None)
        check(n.service == 1 and n.request == rid_define, "notification header", st.gateway)
        check([t for t, _ in n.tags()] == [64, 69, 70, 69, 70], "notification tags %r" % [t for t, _ in n.tags()], st.gateway)
        runs = value_runs(n)
        check(runs == [(3, [struct.pack("<h", 33), struct.pack("<h", 44), struct.pack("<h", 55)]), (9, [struct.pack("<h", 99)])],
              "runs %r" % runs, st.gateway)
        check(c.ask(VAR, 1, u64(4, 1) + u64(64, 7) + u32(67, 2) + tag(68, entries(["v10", "v11"]))).result == 0,
              "append", st.gateway)
        check(c.ask(VAR, 1, u64(4, 1) + u64(64, 7) + u32(65, 100) + u32(67, 1) + tag(68, entries(["v12"]))).result == 2,
              "append with a rate", st.gateway)
        a = c.ask(VAR, 4, u64(4, 1) + u32(67, 1) + tag(68, entries(["v3"], 4)) + tag(71, values([b"\1\2\3\4"])))
        check(a.result == 2566, "wrong size %d" % a.result, st.gateway)

        big = ["v%d" % i for i in range(4000)]
        rid_big = c.send(VAR, 1, u64(4, 1) + u64(64, 8) + u32(65, 100) + u32(67, 4000) + tag(68, entries(big)))
        check(c.wait(lambda p: p.kind == RESPONSE and p.request == rid_big).result == 0, "define 4000", st.gateway)
        time.sleep(0.5)
        c.send(VAR, 3, u64(4, 1) + u64(64, 8))
        reads = c.collect(lambda p: p.group == VAR and p.kind == RESPONSE and p.service == 3, 3)
        check(len(reads) > 1, "several read responses: %d" % len(reads), st.gateway)
        got = []
        for i, p in enumerate(reads):
            check(p.request == rid_big and p.result == 0, "read header", st.gateway)
            check(i == 0 or p.tags()[1][0] == 69, "later read packets start with tag 69", st.gateway)
            for first, vals in value_runs(p):
                check(first == len(got), "run starts at %d, not %d" % (first, len(got)), st.gateway)
                got.extend(vals)
        check(len(got) == 4000 and got[3] == struct.pack("<h", 33), "read values %d" % len(got), st.gateway)
        a = c.ask(VAR, 3, u64(4, 1) + u64(64, 99))
        check(a.result == 20, "unknown list %d" % a.result, st.gateway)
    finally:
        st.close()


def test_link_dropped_while_values_change():
    """A write, then the link drops: after reconnecting and activating, the change arrives (kept, or
    held by the client library while the session was inactive)."""
    st = setup()
    try:
        c = Cloud(st, b"drop")
        check(c.ask(PLC, 2, controller(1)).result == 0, "add", st.gateway)
        connect(c, 1)
        rid = c.send(VAR, 1, u64(4, 1) + u64(64, 7) + u32(65, 100) + u32(67, 10) +
                     tag(68, entries(["v%d" % i for i in range(10)])))
        check(c.wait(lambda p: p.kind == RESPONSE and p.request == rid).result == 0, "define", st.gateway)
        time.sleep(0.5)
        c.collect(lambda p: True, 0.3)
        a = c.ask(VAR, 4, u64(4, 1) + u32(67, 1) + tag(68, entries(["v5"])) + tag(71, values([struct.pack("<h", 555)])))
        check(a.result == 0, "write %d" % a.result, st.gateway)
        c.conn.close()  # before the list's next read (100 ms) reports the change, or before it is acknowledged
        conn = st.peer.next_connection()
        handshake(st, conn)
        c.conn = conn
        c.got = []
        a = c.connection_level(2, 2, ident(b"drop") + u32(3, 0xFFFFFFFF))
        check(a.result == 0, "activate %d" % a.result, st.gateway)

        def change(p):
            return (p.group == VAR and p.kind == NOTIFICATION and p.request == rid and
                    any(first == 5 and vals == [struct.pack("<h", 555)] for first, vals in value_runs(p)))
        c.wait(change, timeout=10)
    finally:
        st.close()


def test_remove_group_raw_service_and_outside_symbols():
    """Removing a group keeps the controller of another group; raw service -> tag 8 of length 0;
    a project outside the symbol folder is a connect error, never read."""
    st = setup()
    try:
        c = Cloud(st)
        check(c.ask(PLC, 2, u64(3, 50) + controller(1) + controller(2)).result == 0, "add", st.gateway)
        check(c.ask(PLC, 7, u64(3, 60) + u64(4, 2)).result == 0, "second group", st.gateway)
        check(c.ask(PLC, 3, u64(3, 50)).result == 0, "remove group", st.gateway)
        check(c.ask(PLC, 4, u64(4, 1)).result == 1, "controller 1 is gone", st.gateway)
        connect(c, 2)
        a = c.ask(PLC, 6, u64(4, 2) + tag(8, struct.pack("<I", 4) + b"\1\2\3\4"))
        check(a.result != 0 and a.tag(8) is not None and struct.unpack("<I", a.tag(8)[:4])[0] == 0,
              "raw service %d %r" % (a.result, a.tags()), st.gateway)
        check(c.ask(PLC, 2, controller(9, "../secret.xml", 1000, 1)).result == 0, "add outside", st.gateway)
        # The connect does not wait for its first cycle: a cycle that fails before the connect call
        # returns gives 1 at once; one that fails later an error state; none in time 2565 after
        # 1000 ms x 1 try x 2.
        a = c.ask(PLC, 4, u64(4, 9))
        check(a.tag(7) is None and (a.result in (1, 2565) or (a.tag(10) is not None and a.tag(23) is not None)),
              "connect outside %d %r" % (a.result, a.tags()), st.gateway)
        check(not any("secret.xml is used" in l for l in st.gateway.lines()), "symbol file outside read", st.gateway)
    finally:
        st.close()


TESTS = {name[5:]: fn for name, fn in globals().items() if name.startswith("test_")}

if __name__ == "__main__":
    TESTS[L.TEST]()
    print("ok")
