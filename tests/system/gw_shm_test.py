#!/usr/bin/python3
"""The gateway server of the real binary over its shared-memory comm driver: a Python peer maps the
service object and the mailboxes (os.open + mmap) and plays the client of a slot, also one whose
mailboxes another process empties, clients that die, a process that shrinks the service object
again and again, a process that would take every slot (its slots count as one address, so another
process gets one), and a second gateway on the machine. Every test runs in
a private mount namespace with a /dev/shm of its own (and a network namespace of its own); tests
skip (exit 77) without unshare.

Usage: gw_shm_test.py <binary> <test name>
"""
import fcntl
import mmap
import os
import select
import shutil
import stat
import struct
import subprocess
import sys
import time

LISTING = sys.argv[1:] == ["--list"]
HOLDER = sys.argv[1:2] == ["--hold-slot"]
BINARY, TEST = (None, None) if LISTING or HOLDER else (os.path.abspath(sys.argv[1]), sys.argv[2])

import namespace_gateway as gw  # noqa: E402
check = gw.check
gp = gw.peer("gw_protocol_peer")

BASE = (";linux\n[SysMem]\nLinux.Memlock=0\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\n"
        "CmpGwCommDrvShm.Filter=0xFFFFFFFF\nCmpGateway.Filter=0xFFFFFFFF\n"
        "[CmpGwCommDrvTcp]\nLocalAddress=127.0.0.1\n")
SERVICE = "/dev/shm/GWDrvSharedMemShm"
LISTENING = "Listening for connections on SharedMemory: <name>GWDrvSharedMemShm</name>"
HELD = "<name>GWDrvSharedMemShm</name> is held by another running gateway"
GONE = "freed: its client is gone"
MAILBOX = 10000
TO_GW, TO_CL, STATE = 0, 12, 24


def enter_namespace():
    if os.environ.get("GW_SHM_TEST_NS") == "1":
        return
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        print("skipped: unshare or ip missing")
        sys.exit(gw.SKIP)
    env = dict(os.environ, GW_SHM_TEST_NS="1")
    setup = "ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /dev/shm"
    cmd = ["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", setup + ' && exec "$0" "$@"',
           sys.executable] + sys.argv
    try:
        sys.exit(subprocess.call(cmd, env=env))
    except OSError:
        sys.exit(gw.SKIP)


def map_file(path, size, create=False):
    fd = os.open(path, os.O_RDWR | (os.O_CREAT | os.O_EXCL if create else 0), 0o600)
    try:
        if create:
            os.ftruncate(fd, size)
        return mmap.mmap(fd, size)
    finally:
        os.close(fd)


class Slot:
    """The peer's view of one slot of the service object."""

    def __init__(self, service, index):
        self.m, self.base = service, 16 + 28 * index
        self.index = index

    def get(self, field):
        return struct.unpack_from("<I", self.m, self.base + field)[0]

    def set(self, field, value):
        struct.pack_into("<I", self.m, self.base + field, value)

    def wait(self, field, value, timeout=5.0):
        deadline = time.monotonic() + timeout
        while self.get(field) != value:
            check(time.monotonic() < deadline, "slot %d field %d is %d, not %d" % (self.index, field, self.get(field), value))
            time.sleep(0.002)


def with_gateway(fn):
    enter_namespace()
    g = gw.Gateway(BINARY, BASE, prefix="gateway-gwshm-")

    def body(g):
        g.wait_for(LISTENING, 10)
        fn(g)
    gw.run_with(g, body, settle=0.1)


def lock_slot(index):
    """A client's lock on its slot's record (an open-file-description lock, which closing another
    descriptor of the file does not drop): the descriptor that holds it, kept open while the slot is
    the client's. The gateway frees a slot whose lock went with its client's process."""
    fd = os.open(SERVICE, os.O_RDWR)
    record = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 16 + 28 * index, 28, 0)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, record)
    return fd


def connect(index=0, lock=False):
    """Reserves a slot (holding its lock when asked), creates its mailboxes and waits until the
    gateway accepts."""
    service = map_file(SERVICE, 296)
    s = Slot(service, index)
    check(s.get(STATE) == 0, "slot free")
    s.lock = lock_slot(index) if lock else None
    s.set(STATE, 1)
    for d in ("ToGateway", "ToGwClient"):  # left by an earlier client of the slot: made anew
        try:
            os.unlink("/dev/shm/GWDrvSharedMemShm_%d_%s" % (index, d))
        except FileNotFoundError:
            pass
    to_gw = map_file("/dev/shm/GWDrvSharedMemShm_%d_ToGateway" % index, MAILBOX, create=True)
    to_cl = map_file("/dev/shm/GWDrvSharedMemShm_%d_ToGwClient" % index, MAILBOX, create=True)
    s.set(STATE, 2)
    s.wait(STATE, 3)
    return s, to_gw, to_cl


def put(s, box, data):
    s.wait(TO_GW, 0)
    box[0:len(data)] = data
    s.set(TO_GW + 4, len(data))
    s.set(TO_GW + 8, 0)
    s.set(TO_GW, 1)


def take(s, box):
    s.wait(TO_CL, 1)
    n = s.get(TO_CL + 4)
    data = bytes(box[0:n])
    s.set(TO_CL, 0)
    return data


def reply_of(s, box):
    """One reply, gathered from as many messages as the gateway used."""
    data = b""
    while len(data) < 16 or len(data) < 16 + gp.parse_reply_header(data[:16])[3]:
        data += take(s, box)
    return data


def test_service_object():
    def body(g):
        st = os.stat(SERVICE)
        check(st.st_size == 296, "size %d" % st.st_size)
        check(stat.S_IMODE(st.st_mode) == 0o600, "mode %o" % stat.S_IMODE(st.st_mode))
        with open(SERVICE, "rb") as f:
            head = f.read(296)
        check(head[:16] == bytes.fromhex("FC2146AB1C1223F4000000000A000000"), "head %s" % head[:16].hex())
        check(head[16:] == bytes(280), "every slot free")
        check(g.count(LISTENING) == 1, "listening line", g.lines())
    with_gateway(body)


def test_stale_service_object_is_replaced():
    enter_namespace()
    fd = os.open(SERVICE, os.O_RDWR | os.O_CREAT, 0o644)
    os.ftruncate(fd, 4096)
    os.write(fd, b"\xff" * 64)
    os.fchmod(fd, 0o644)
    os.close(fd)

    def body(g):
        st = os.stat(SERVICE)
        check((st.st_size, stat.S_IMODE(st.st_mode)) == (296, 0o600), "made anew: %d %o" % (st.st_size, st.st_mode))
        with open(SERVICE, "rb") as f:
            check(f.read(16) == bytes.fromhex("FC2146AB1C1223F4000000000A000000"), "filled")
    with_gateway(body)


def test_service_object_of_another_user_is_refused_in_one_line_naming_it_and_its_owner():
    enter_namespace()
    import pwd
    nobody = pwd.getpwnam("nobody")
    check(nobody.pw_uid != os.geteuid(), "the test needs a user other than its own")
    fd = os.open(SERVICE, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
    os.ftruncate(fd, 296)
    os.fchown(fd, nobody.pw_uid, -1)
    os.close(fd)
    named = "GWDrvSharedMemShm belongs to user nobody (uid %d)" % nobody.pw_uid
    g = gw.Gateway(BINARY, BASE.replace("Logger.0.Filter=0xFFFFFFFF", "Logger.0.Filter=0x1002F"),
                   prefix="gateway-gwshm-")

    def body(g):
        g.wait_for(named, 10)
        time.sleep(0.3)
        check(g.count(named) == 1, "one line naming the object and its owner", g.lines())
        check(g.count(LISTENING) == 0, "not listening on another user's object", g.lines())
        st = os.stat(SERVICE)
        check((st.st_uid, st.st_size) == (nobody.pw_uid, 296), "the object is left as it was")
        c = gp.Client("127.0.0.1", 1217)
        check(c.handshake(2, 0) == (2, 0), "TCP tool served", g.lines())
        c.close()
    gw.run_with(g, body, settle=0.1)


def test_client_session():
    def body(g):
        s, to_gw, to_cl = connect(0)
        put(s, to_gw, gp.request(1, 1, 7, gp.version_data(2, 0)))
        reply = reply_of(s, to_cl)
        rid, kind, result, size = gp.parse_reply_header(reply[:16])
        check((rid, result, reply[16:16 + size]) == (7, 0, bytes.fromhex("02000000")), "version reply %r" % reply.hex())
        # A request in two messages, the second after the gateway took the first.
        req = gp.request(1, 1, 8, gp.version_data(1, 0))
        put(s, to_gw, req[:5])
        put(s, to_gw, req[5:])
        reply = reply_of(s, to_cl)
        check(gp.parse_reply_header(reply[:16])[0] == 8, "second reply %r" % reply.hex())
        # The client closes: removes its mailboxes and hands the slot back.
        for d in ("ToGateway", "ToGwClient"):
            os.unlink("/dev/shm/GWDrvSharedMemShm_0_" + d)
        s.set(STATE, 4)
        s.wait(STATE, 0)
        # The slot is free again for the next client.
        s2, _, _ = connect(0)
        check(s2.get(STATE) == 3, "accepted again")
    with_gateway(body)


def test_foreign_values_drop_the_connection():
    def body(g):
        for index, field, value in ((0, TO_GW + 4, MAILBOX + 1), (1, TO_GW + 8, 9)):
            s, to_gw, _ = connect(index)
            s.set(TO_GW + 4, 4)
            s.set(field, value)
            s.set(TO_GW, 1)
            s.wait(STATE, 5)
        lines = g.lines()
        check(gw.Gateway.count(g, "ASSERTION") == 0, "no assertion", lines)
    with_gateway(body)


def test_truncated_mailbox_leaves_the_tcp_gateway_serving():
    def body(g):
        # Slot 0: a message announced in a to-gateway mailbox another process emptied. Slot 1: a
        # to-client mailbox emptied before the gateway writes its reply.
        dropped = []
        for index, box in ((0, "ToGateway"), (1, "ToGwClient")):
            s, to_gw, to_cl = connect(index)
            put(s, to_gw, gp.request(1, 1, 7, gp.version_data(2, 0)))
            reply_of(s, to_cl)
            fd = os.open("/dev/shm/GWDrvSharedMemShm_%d_%s" % (index, box), os.O_RDWR)
            os.ftruncate(fd, 0)
            os.close(fd)
            # The emptied mapping is not touched by this side again.
            if box == "ToGateway":
                s.set(TO_GW + 4, 20)
                s.set(TO_GW + 8, 0)
                s.set(TO_GW, 1)
            else:
                put(s, to_gw, gp.request(1, 1, 8, gp.version_data(2, 0)))
            s.wait(STATE, 5)
            dropped.append(s)
        # Every other way in is still served: the TCP gateway and a further slot.
        c = gp.Client("127.0.0.1", 1217)
        check(c.handshake(2, 0) == (2, 0), "TCP tool served")
        c.close()
        s, to_gw, to_cl = connect(2)
        put(s, to_gw, gp.request(1, 1, 9, gp.version_data(2, 0)))
        check(gp.parse_reply_header(reply_of(s, to_cl)[:16])[:3:2] == (9, 0), "slot 2 served")
        check(g.stop() == 0, "SIGTERM exits 0", g.lines())
        check(g.count("deadlock") == 0, "no deadlock reported", g.lines())
    with_gateway(body)


def version_served(s, to_gw, to_cl, rid):
    put(s, to_gw, gp.request(1, 1, rid, gp.version_data(2, 0)))
    rid_got, _, result, _ = gp.parse_reply_header(reply_of(s, to_cl)[:16])
    return (rid_got, result) == (rid, 0)


def hold_slot(index):
    """A client process that connects on a slot, holding its lock, says so and waits to be killed."""
    connect(index, lock=True)
    sys.stdout.write("accepted\n")
    sys.stdout.flush()
    while True:
        time.sleep(60)


def start_holders(indexes):
    holders = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--hold-slot", str(i)], stdout=subprocess.PIPE)
               for i in indexes]
    for p in holders:
        ready, _, _ = select.select([p.stdout], [], [], 10)
        check(ready and p.stdout.readline() == b"accepted\n", "holder connected")
    return holders


def stop_holders(holders):
    for p in holders:
        p.kill()
        p.wait()
        p.stdout.close()


def test_slots_of_killed_clients_come_back():
    def body(g):
        holders = start_holders(range(9))
        try:
            # Slot 9: a client that keeps to the plain protocol and holds no lock.
            plain, _, _ = connect(9)
            service = map_file(SERVICE, 296)
            slots = [Slot(service, i) for i in range(10)]
            check([x.get(STATE) for x in slots] == [3] * 10, "every slot taken")
            stop_holders(holders[:5])
            deadline = time.monotonic() + 10
            while any(x.get(STATE) != 0 for x in slots[:5]):
                check(time.monotonic() < deadline, "slots of killed clients freed within 10 s: %r"
                      % [x.get(STATE) for x in slots], g.lines())
                time.sleep(0.05)
            time.sleep(1.5)  # a further look of the gateway leaves the living alone
            check([x.get(STATE) for x in slots[5:]] == [3] * 5, "the living keep their slots")
            check(g.count(GONE) == 5, "one line per freed slot", g.lines())
            s, to_gw, to_cl = connect(0)
            check(version_served(s, to_gw, to_cl, 7), "a new client is served")
        finally:
            stop_holders(holders[5:])
    with_gateway(body)


def test_one_local_process_leaves_a_slot_to_another():
    """The slots of one local process (the holder of their locks) count as one address: this process
    takes 9 slots, its 10th is refused with one "no free slot" line, and a second local process gets
    that slot. With no slot free, once its tenure (10 s) has passed, the slot held longest of this
    process gives way with one line, and a third local process gets it."""
    def body(g):
        mine = [connect(i, lock=True) for i in range(9)]
        for i, (x, x_to_gw, x_to_cl) in enumerate(mine):
            check(version_served(x, x_to_gw, x_to_cl, 20 + i), "slot %d served" % i)
            put(x, x_to_gw, gp.request(1, 2, 40 + i))
            check(gp.parse_reply_header(reply_of(x, x_to_cl)[:16])[:3:2] == (40 + i, 0), "slot %d authenticated" % i)
        service = map_file(SERVICE, 296)
        last = Slot(service, 9)
        last.lock = lock_slot(9)
        last.set(STATE, 1)
        to_gw = map_file("/dev/shm/GWDrvSharedMemShm_9_ToGateway", MAILBOX, create=True)
        to_cl = map_file("/dev/shm/GWDrvSharedMemShm_9_ToGwClient", MAILBOX, create=True)
        last.set(STATE, 2)
        last.wait(STATE, 5)
        g.wait_for("no free slot: local process %d holds 9 of 10 slots" % os.getpid(), 5)
        # a refused client hands its slot back
        last.set(STATE, 0)
        os.close(last.lock)
        to_gw.close()
        to_cl.close()
        holders = start_holders([9])
        try:
            check(last.get(STATE) == 3, "a second local process has the last slot")
            # No slot is free: past its tenure, the slot held longest of this process gives way.
            first = mine[0][0]
            first.wait(STATE, 5, timeout=15.0)
            g.wait_for("no free slot: local process %d gave up slot 0" % os.getpid(), 5)
            first.set(STATE, 0)
            os.close(first.lock)
            holders += start_holders([0])
            check(first.get(STATE) == 3, "a third local process gets a slot")
            check([x[0].get(STATE) for x in mine[1:]] == [3] * 8, "this process keeps its other slots")
            time.sleep(1.5)
            check(g.count("no free slot") == 2, "one line each", g.lines())
        finally:
            stop_holders(holders)
    with_gateway(body)


def test_client_gone_before_its_accept_is_not_accepted_and_its_slot_is_freed_at_once():
    def body(g):
        service = map_file(SERVICE, 296)
        s = Slot(service, 0)
        lock = lock_slot(0)
        s.set(STATE, 1)
        time.sleep(1.5)  # the gateway's cycles see the lock held while the slot is prepared
        to_gw = map_file("/dev/shm/GWDrvSharedMemShm_0_ToGateway", MAILBOX, create=True)
        to_cl = map_file("/dev/shm/GWDrvSharedMemShm_0_ToGwClient", MAILBOX, create=True)
        # The client's process dies between its last step and the accept: its lock goes with it.
        os.close(lock)
        s.set(STATE, 2)
        deadline = time.monotonic() + 3
        seen = set()
        while s.get(STATE) != 0:
            seen.add(s.get(STATE))
            check(time.monotonic() < deadline, "slot freed at once, not after seconds: states %r" % sorted(seen), g.lines())
            time.sleep(0.002)
        check(3 not in seen, "never accepted", g.lines())
        g.wait_for(GONE, 5)
        check(g.count(GONE) == 1, "one line for the freed slot", g.lines())
        to_gw.close()
        to_cl.close()
        c, c_to_gw, c_to_cl = connect(0, lock=True)
        check(version_served(c, c_to_gw, c_to_cl, 7), "the next client of the slot is served")
    with_gateway(body)


def test_shrinking_the_service_object_in_a_loop_leaves_the_gateway_serving():
    def body(g):
        fd = os.open(SERVICE, os.O_RDWR)
        closed = struct.pack("<I", 4)
        end = time.monotonic() + 12
        while time.monotonic() < end:
            os.ftruncate(fd, 296)
            for i in range(10):
                os.pwrite(fd, closed, 16 + 28 * i + STATE)
            os.ftruncate(fd, 0)
        os.close(fd)
        check(g.count("EXCEPTION") + g.count("AccessViolation") == 0, "no fault", g.lines())
        c = gp.Client("127.0.0.1", 1217)
        check(c.handshake(2, 0) == (2, 0), "TCP tool served", g.lines())
        c.close()
        check(g.stop() == 0, "SIGTERM exits 0", g.lines())
        check(g.count("deadlock") == 0, "no deadlock reported", g.lines())
    with_gateway(body)


def test_second_gateway_leaves_the_first_ones_object():
    enter_namespace()
    first = gw.Gateway(BINARY, BASE, prefix="gateway-gwshm-first-")

    def body(first):
        first.wait_for(LISTENING, 10)
        inode = os.stat(SERVICE).st_ino
        s, to_gw, to_cl = connect(0, lock=True)
        second = gw.Gateway(BINARY, BASE, prefix="gateway-gwshm-second-")
        try:
            second.wait_for(HELD, 10)
            time.sleep(0.3)
            check(second.count("GWDrvSharedMemShm") == 1, "one line naming the object", second.lines())
            check(second.stop() == 0, "the second stops cleanly", second.lines())
        finally:
            second.close()
        check(os.stat(SERVICE).st_ino == inode, "the first one's object stays")
        check(s.get(STATE) == 3, "its client keeps its slot")
        check(version_served(s, to_gw, to_cl, 7), "its client is served")
        s2, to_gw2, to_cl2 = connect(1)
        check(version_served(s2, to_gw2, to_cl2, 8), "a new local client connects to the first")
    gw.run_with(first, body, settle=0.1)


if __name__ == "__main__":
    if HOLDER:
        hold_slot(int(sys.argv[2]))
    gw.main(globals(), TEST if not LISTING else None)
