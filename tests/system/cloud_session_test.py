#!/usr/bin/python3
"""Sessions of the real gateway's cloud link against the cloud peer: create, activate, delete, the
in-order rule, acknowledgements, re-sending kept answers after a reconnect, echo and get time.
The clock is never set: set time is sent only without its time tag.

Usage: cloud_session_test.py <binary> <test name>
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_link_test as L  # noqa: E402
from cloud_link_test import Closed, Setup, check, handshake, packet, tag, u32  # noqa: E402

REQUEST, NOTIFICATION, RESPONSE = 0, 1, 2


def ident(name):
    """Identifier tag: u32 length and the bytes, zero-filled inside the tag to a multiple of 4."""
    content = struct.pack("<I", len(name)) + name
    return tag(1, content + b"\0" * ((-len(content)) % 4))


class Link:
    """An established link with request ids counted by the peer."""

    def __init__(self, s):
        self.s = s
        self.conn = s.peer.next_connection()
        handshake(s, self.conn)
        self.request = 100

    def ask(self, group, service, body=b"", session=0, message=0, ack=0xFFFFFFFF):
        self.request += 1
        self.conn.send_packet(packet(group, service, kind=REQUEST, body=body, session=session, message=message, ack=ack,
                                     request=self.request))
        answer = self.conn.recv_packet(timeout=10)
        check(answer.request == self.request and answer.kind == RESPONSE and answer.group == group and answer.service == service,
              "answer %s" % answer.raw[:40].hex(), self.s.gateway)
        return answer

    def create(self, name):
        a = self.ask(2, 1, ident(name))
        check(a.result == 0 and a.message == 0 and a.ack == 0 and a.session == 0, "create %s" % a.raw.hex(), self.s.gateway)
        sid = struct.unpack("<I", a.tag(2))[0]
        check(sid != 0, "session id", self.s.gateway)
        return sid

    def silent(self, seconds):
        """Nothing but pings/pongs arrives within the time."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                _, op, payload, _ = self.conn.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
            except (Closed, OSError):
                return
            if op == 2:
                p = L.Packet(payload)
                check(p.group == 1 and p.service == 4, "unexpected packet %s" % payload[:40].hex(), self.s.gateway)


def u32v(content):
    return struct.unpack("<I", content)[0]


def test_create_echo_acks():
    """Create, echo with data shorter than asked, ids and acknowledgements of the next answers."""
    s = Setup()
    try:
        k = Link(s)
        sid = k.create(b"abcd")
        a = k.ask(4, 1, u32(1, 5) + u32(2, 5) + tag(3, b"ABCDEFGH"), session=sid, message=0)
        check(a.session == sid and a.message == 0 and a.ack == 0 and a.result == 0, "echo header %s" % a.raw[:40].hex(), s.gateway)
        check(u32v(a.tag(2)) == 5 and a.tag(3) == b"ABCDE\0\0\0", "echo tags %r" % a.tags(), s.gateway)
        a = k.ask(4, 1, u32(2, 100), session=sid, message=7)
        check(a.message == 1 and a.ack == 7, "second answer ids %d %d" % (a.message, a.ack), s.gateway)
        check(a.tag(3) == bytes(range(100)), "counter bytes", s.gateway)
        a = k.ask(4, 1, u32(2, 1000000), session=sid, message=8)
        n = u32v(a.tag(2))
        check(0 < n < 1000000 and a.tag(3)[:n] == bytes(i % 256 for i in range(n)), "cut answer %d" % n, s.gateway)
        check(len(a.raw) <= 102400, "fits the message size", s.gateway)
        a = k.ask(4, 1, u32(1, 5), session=sid, message=9)
        check(a.body == b"" and a.result == 0, "header only without tag 2", s.gateway)
        a = k.ask(4, 1, u32(1, 5) + u32(2, 5) + tag(3, b"ABCD"), session=sid, message=10)
        check(a.result == 2563, "tag 3 of 4 bytes with tag 1 = 5: %d" % a.result, s.gateway)
        a = k.ask(4, 2, session=sid, message=11)
        ms = struct.unpack("<Q", a.tag(4))[0]
        check(abs(ms - time.time() * 1000) < 2000, "get time %d" % ms, s.gateway)
    finally:
        s.close()


def test_session_results():
    """18 for a second create, 2562, 16, 2 for malformed tags, 17 for a full pool, eviction."""
    s = Setup()
    try:
        k = Link(s)
        for name in (b"s1", b"s2", b"s3", b"s4"):
            k.create(name)
        cases = [
            ((2, 1, ident(b"s1")), 18),
            ((2, 4, ident(b"nope")), 2562),
            ((2, 2, ident(b"nope")), 16),
            ((2, 1, tag(1, struct.pack("<I", 10) + b"12345678")), 2),
            ((2, 1, tag(1, struct.pack("<I", 0))), 2),
            ((2, 2, ident(b"s1") + tag(3, b"\1\2")), 2),
            ((2, 1, tag(1, b"")), 2),  # a tag without content
            ((2, 2, ident(b"s1") + tag(3, b"")), 2),
            ((2, 4, ident(b"s1") + tag(7, b"")), 2),
            ((2, 1, ident(b"fifth")), 17),
        ]
        for (group, service, body), expected in cases:
            a = k.ask(group, service, body)
            check(a.result == expected and a.body == b"", "service %d -> %d, wanted %d" % (service, a.result, expected), s.gateway)
        a = k.ask(2, 5)
        check(a.result == 0 and u32v(a.tag(4)) == 0, "delete inactive without any", s.gateway)
        a = k.ask(2, 4, ident(b"s4"))
        check(a.result == 0, "delete", s.gateway)
        k.create(b"fifth")
        # a session request with a nonzero session id in group 2 is refused by the link
        a = k.ask(2, 1, ident(b"x"), session=5)
        check(a.result == 28, "group 2 with a session id: %d" % a.result, s.gateway)
    finally:
        s.close()


def test_reconnect_resends_kept_answer():
    """Set time without tag 4 -> Result 1, kept; after a reconnect, activation re-sends it once."""
    s = Setup()
    try:
        k = Link(s)
        sid = k.create(b"abcd")
        k.ask(4, 2, session=sid, message=0)
        a = k.ask(4, 3, session=sid, message=1)
        check(a.result == 1 and a.message == 1, "set time without tag 4: %d %d" % (a.result, a.message), s.gateway)
        m = a.message
        k.conn.close()
        k = Link(s)
        a = k.ask(2, 2, ident(b"abcd") + u32(3, 0xFFFFFFFF))
        check(a.result == 0 and u32v(a.tag(2)) == sid and u32v(a.tag(3)) == 1, "activate %r" % a.tags(), s.gateway)
        again = k.conn.recv_packet(timeout=10)
        check(again.group == 4 and again.service == 3 and again.message == m and again.ack == 1 and again.result == 1,
              "re-sent %s" % again.raw[:40].hex(), s.gateway)
        a = k.ask(2, 2, ident(b"abcd") + u32(3, m))
        check(a.result == 0, "second activate", s.gateway)
        k.silent(1.5)
    finally:
        s.close()


def test_reused_message_id_closes():
    """A reused MessageId: no answer, link closed; the session is gone after the reconnect."""
    s = Setup()
    try:
        k = Link(s)
        sid = k.create(b"abcd")
        k.ask(4, 2, session=sid, message=3)
        k.conn.send_packet(packet(4, 2, kind=REQUEST, session=sid, message=3, request=1))
        try:
            while True:
                _, op, payload, _ = k.conn.recv_frame(timeout=10)
                check(op != 2 or L.Packet(payload).group == 1, "no answer to the reused id", s.gateway)
                if op == 8:
                    break
        except (Closed, OSError):
            pass
        k = Link(s)
        a = k.ask(2, 2, ident(b"abcd"))
        check(a.result == 16, "activate after the refusal: %d" % a.result, s.gateway)
    finally:
        s.close()


def test_reactivate_timeout():
    """SessionReactivateTimeout=3: an inactive session is gone after about 3 s."""
    s = Setup(extra="SessionReactivateTimeout=3\n")
    try:
        k = Link(s)
        k.create(b"abcd")
        k.conn.close()
        k = Link(s)
        time.sleep(4)
        a = k.ask(2, 2, ident(b"abcd"))
        check(a.result == 16, "activate after the time-out: %d" % a.result, s.gateway)
    finally:
        s.close()


def test_max_sessions_and_unknown_services():
    """MaxSessions=6 allows six; group 4 service 9 and notifications get no answer."""
    s = Setup(extra="MaxSessions=6\n")
    try:
        k = Link(s)
        sids = [k.create(b"s%d" % i) for i in range(6)]
        k.conn.send_packet(packet(4, 9, kind=REQUEST, session=sids[0], message=0, request=1))
        k.conn.send_packet(packet(4, 1, kind=NOTIFICATION, session=sids[0], message=1, request=2))
        k.conn.send_packet(packet(1, 1, kind=NOTIFICATION, request=3))
        k.silent(3)
        check(s.gateway.count("Forcing a reconnect") == 0, "link stays", s.gateway)
        a = k.ask(4, 2, session=sids[0], message=2)
        check(a.result == 0, "still served", s.gateway)
    finally:
        s.close()


TESTS = {name[5:]: fn for name, fn in globals().items() if name.startswith("test_")}

if __name__ == "__main__":
    TESTS[L.TEST]()
    print("ok")
