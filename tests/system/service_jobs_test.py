#!/usr/bin/python3
"""Service jobs of the real gateway: a stop while long settings writes run as jobs on a secure and
a plain channel ends the jobs before what they use is freed, and the process exits cleanly; channels
a peer closed while a long job ran leave the device to other tools at once. The
test runs in a network namespace of its own (loopback only); it skips (exit 77) without unshare or
ip. SERVICE_JOBS_ROUNDS repeats the stop (default 1).

Usage: service_jobs_test.py <binary> <test name>
"""
import os
import struct
import sys
import threading
import time

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])

import namespace_gateway as gw  # noqa: E402
check = gw.check
l7 = gw.peer("l7_peer")
l4 = l7.l4
gp = gw.peer("gw_protocol_peer")

BASE = (";linux\n[SysMem]\nLinux.Memlock=0\n[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\n"
        "[CmpBlkDrvTcp]\nEnableServer=1\nLocalAccessOnly=1\n[SysTarget]\nNodeName=jobsnode\n"
        "[CmpSettings]\nOnlineMaxFileSize=67108864\n")
ENTRIES = 1000
# Every new setting costs a pass over the settings file's text: a file of about 10 MB (the online
# bound raised above) makes a write of ENTRIES settings a job of seconds on any build, long enough
# to close its channel or stop the process while it runs. The file is written back once, at the
# end of the request or when its job is cut short: the keys of a job that ran and was cut short
# stand in the file after the cut, not before.
FILLER = "[Filler]\n" + "".join("Key%06d=%s\n" % (i, "v" * 40) for i in range(200000))
# How long a long write may take to be answered for the test to call it "not answered at once".
JOB_START_S = 2.0
# The worker threads that run service jobs, by the name the system keeps (cut to 15 bytes).
JOB_THREAD = "Async_SrvServic"


def write_several(prefix, count=ENTRIES):
    """Service 7: count editable integer settings of component "Probe" named prefix + number."""
    tags = []
    for i in range(count):
        tags.append(l7.complex_tag(0x86, []))
        tags.append(l7.complex_tag(0x87, [l7.string(0x10, "Probe"), l7.string(0x11, "%s%04d" % (prefix, i))]))
        tags.append(l7.complex_tag(0x8A, [l7.data(0x12, struct.pack("<i", i))]))
    return l7.body(*tags)


def secure_session(g, timeout=60):
    """A logged-in secure session on a new UDP channel once the node's certificate is in use."""
    deadline = time.monotonic() + timeout
    while "CertificateHash=" not in g.config():
        check(time.monotonic() < deadline, "no certificate made", g.lines())
        time.sleep(0.1)
    while True:
        link = l4.Link("udp")
        s = l7.SecureClient(link)
        check(s.client.opened["result"] == 0, "open", g.lines())
        if s.handshake():
            break
        check(time.monotonic() < deadline, "handshake: %r" % s.client.closes(), g.lines())
        link.close()
        time.sleep(0.2)
    s.login()
    return s


def busy_job_threads(g, interval=0.2):
    """How many of the gateway's job worker threads used the processor within interval seconds."""
    def used():
        times = {}
        base = "/proc/%d/task" % g.proc.pid
        for tid in os.listdir(base):
            try:
                with open(os.path.join(base, tid, "comm")) as f:
                    if not f.read().startswith(JOB_THREAD):
                        continue
                with open(os.path.join(base, tid, "stat")) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                times[tid] = int(fields[11]) + int(fields[12])  # user and system ticks
            except (OSError, IndexError, ValueError):
                pass  # a thread that ended meanwhile
        return times
    before = used()
    time.sleep(interval)
    after = used()
    return sum(1 for tid, t in after.items() if t > before.get(tid, t))


def wait_for_running_jobs(g, count, what, timeout=60):
    """Waits until count long jobs run: their requests have arrived whole, however slow the build
    or loaded the machine, before the test closes their channels or stops the process."""
    deadline = time.monotonic() + timeout
    while busy_job_threads(g) < count:
        check(g.proc.poll() is None and time.monotonic() < deadline, what, g.lines())


def in_background(call):
    """Runs call() in a thread whose outcome nobody waits for: the stop ends its channel."""
    def run():
        try:
            call()
        except Exception:  # noqa: BLE001 - the channel ends with the process
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def stop_while_writes_run(round_no):
    gw.enter_namespace("SERVICE_JOBS_NS")
    g = gw.Gateway(BINARY, BASE + "[SysFile]\nFilePath=$DIR$\n" + FILLER, prefix="gateway-jobs-")
    s = p = None
    try:
        time.sleep(0.3)
        s = secure_session(g)
        p = l7.Client(l4.Link("tcp"))
        check(p.opened["result"] == 0, "plain open", g.lines())
        p.login()
        in_background(lambda: s.call(6, 7, write_several("S"), timeout=30))
        in_background(lambda: p.call(6, 7, write_several("P"), timeout=30))
        # the plain request takes seconds to arrive in blocks; the secure job runs meanwhile
        wait_for_running_jobs(g, 2, "round %d: the two writes did not both run" % round_no)
        status = g.stop()
        lines = g.lines()
        check(status == 0, "round %d: exit status %r" % (round_no, status), lines)
        check(not [l for l in lines if "EXCEPTION" in l or "SIGABRT" in l],
              "round %d: an exception at the stop" % round_no, lines)
        config = g.config()
        check("S0000=" in config and "P0000=" in config, "round %d: the writes had not started at the stop" % round_no)
        check("S%04d=" % (ENTRIES - 1) not in config or "P%04d=" % (ENTRIES - 1) not in config,
              "round %d: the stop came after the writes ended; the test saw no job at the stop" % round_no)
    finally:
        g.close()
        for client in (s.client if s else None, p):
            if client is not None:
                client.link.close()  # the next round binds the same port


def wait_for_key(g, key, what):
    deadline = time.monotonic() + 20
    while key not in g.config():
        check(time.monotonic() < deadline, what, g.lines())
        time.sleep(0.005)


def test_closed_channels_leave_the_device_to_others():
    """One node logs in on a secure channel, sends a long write and closes the channel while the job
    runs; then it opens three secure channels, each sending a create-session request it does not wait
    for, and closes them. A plain tool and a secure tool of other nodes are served at once: no 11, the handshake
    succeeds."""
    gw.enter_namespace("SERVICE_JOBS_NS")
    g = gw.Gateway(BINARY, BASE + "[SysFile]\nFilePath=$DIR$\n" + FILLER, prefix="gateway-jobs-")
    try:
        time.sleep(0.3)
        wait_for_key(g, "CertificateHash=", "no certificate made")
        attacker = l4.Link("udp", port_index=1)
        a = l7.SecureClient(attacker)
        check(a.client.opened["result"] == 0 and a.handshake(), "attacker's first channel", g.lines())
        a.login()
        check(a.call(6, 7, write_several("L"), timeout=JOB_START_S) is None, "the long write answered at once")
        wait_for_running_jobs(g, 1, "the long write did not run")
        a.client.channel.close()
        wait_for_key(g, "L0000=", "the long write had not started when its channel closed")
        for _ in range(3):
            s = l7.SecureClient(attacker)
            check(s.client.opened["result"] == 0, "attacker's open %r" % s.client.opened, g.lines())
            check(s.handshake(), "attacker's handshake", g.lines())
            body = l7.create_session_body()
            s.tls.write(l7.header(1, 10, 0, len(body)) + body)
            s.client.raw(l7.secure_frame(s.outgoing.read()), timeout=0.3)
            s.client.channel.close()
        start = time.monotonic()
        p = l7.Client(l4.Link("udp", port_index=2))
        check(p.opened["result"] == 0, "plain tool's open %r" % p.opened, g.lines())
        r = p.call(1, 10, l7.create_session_body(), session=0, timeout=10)
        check(r is not None and l7.error_of(r) is None, "plain tool refused: %r" % (r,), g.lines())
        s = l7.SecureClient(l4.Link("udp", port_index=3))
        check(s.client.opened["result"] == 0, "secure tool's open %r" % s.client.opened, g.lines())
        check(s.handshake(), "secure tool's handshake: %r" % s.client.closes(), g.lines())
        s.login()
        check(time.monotonic() - start < 10, "the tools waited %.1f s" % (time.monotonic() - start))
        check("L%04d=" % (ENTRIES - 1) not in g.config(), "the closed channel's job ran to its end")
    finally:
        g.close()


def gateway_tool(source):
    c = gp.Client("127.0.0.1", 1217, source=(source, 0))
    check(c.handshake(2, 0) == (2, 0), "tool of %s: handshake" % source)
    return c


def open_own(c, rid, buffer_size):
    """A channel from a gateway tool to this device's own node: (handle, granted)."""
    r = c.call(0x101, 5, rid, bytes.fromhex("00020000") + bytes(8) + struct.pack("<I", 0))
    own = gp.parse_resolve_reply(r.data, (2, 0))[0]["address"]
    r = c.call(3, 1, rid + 1, gp.open_channel_data(own, buffer_size))
    check(r.result == 0 and len(r.data) == 12, "open: %r" % r)
    return struct.unpack_from("<II", r.data)


def l7_request(group, service, payload=b"", session=0):
    return l7.header(group, service, session, len(payload)) + payload


def test_tools_through_the_gateway_are_served_after_a_peer_left():
    """A tool of one address logs in through the gateway, sends a long write and leaves while the
    job runs; three more connections of that address each open a channel, send a create-session
    request and leave. Tools of other addresses are served at once (no 11)."""
    gw.enter_namespace("SERVICE_JOBS_NS")
    g = gw.Gateway(BINARY, BASE + "[SysFile]\nFilePath=$DIR$\n" + FILLER, prefix="gateway-jobs-")
    try:
        g.wait_for("GWCommDrvTCP: Gateway reachable at", 10)
        a = gateway_tool("127.0.0.2")
        handle, granted = open_own(a, 10, 100000)
        entries = min(ENTRIES, (granted - 64) // 80)
        r = a.call(3, 3, 12, gp.send_data(handle, l7_request(1, 10, l7.create_session_body())))
        sid = l7.u32_of(l7.tags_of(l7.parse_reply(r.data))[0x21])
        r = a.call(3, 3, 13, gp.send_data(handle, l7_request(1, 2, session=sid)))
        check(l7.login_session(l7.parse_reply(r.data)) == sid, "login")
        a.send(3, 3, 14, gp.send_data(handle, l7_request(6, 7, write_several("G", entries), sid)))
        wait_for_running_jobs(g, 1, "the long write did not run")
        a.close()
        wait_for_key(g, "G0000=", "the long write had not started when its tool left")
        for i in range(3):
            c = gateway_tool("127.0.0.2")
            h, _ = open_own(c, 20 + 10 * i, 10000)
            c.send(3, 3, 22 + 10 * i, gp.send_data(h, l7_request(1, 10, l7.create_session_body())))
            c.close()
        start = time.monotonic()
        for i, source in enumerate(("127.0.0.3", "127.0.0.4", "127.0.0.5")):
            t = gateway_tool(source)
            h, _ = open_own(t, 100 + 10 * i, 10000)
            r = t.call(3, 3, 102 + 10 * i, gp.send_data(h, l7_request(1, 10, l7.create_session_body())), timeout=10)
            reply = l7.parse_reply(r.data) if r.result == 0 else None
            check(reply is not None and l7.error_of(reply) is None, "tool of %s refused: %r %r" % (source, r, reply), g.lines())
            t.close()
        check(time.monotonic() - start < 10, "the tools waited %.1f s" % (time.monotonic() - start))
        check("G%04d=" % (entries - 1) not in g.config(), "the job of the tool that left ran to its end")
    finally:
        g.close()


def test_stop_while_secure_and_plain_writes_run():
    for i in range(int(os.environ.get("SERVICE_JOBS_ROUNDS", "1"))):
        stop_while_writes_run(i)


if __name__ == "__main__":
    gw.main(globals(), TEST)
