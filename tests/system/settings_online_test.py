#!/usr/bin/python3
"""The online settings service (group 6) of the real gateway over channels of tests/peers/l7_peer.py, as
an anonymous tool (no user management): how far its writes may grow the file, one rewrite of the file
per request of several writes, padded section names, the keys it may not write and those it may not
read back. The gateway runs in a network namespace of its own (loopback only) with the UDP block driver
on 127.0.0.1; the tests skip (exit 77) without unshare or ip.

Usage: settings_online_test.py <binary> <test name>
"""
import ctypes
import os
import struct
import sys
import time

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])

import namespace_gateway as gw  # noqa: E402
check = gw.check
l7 = gw.peer("l7_peer")
l4 = l7.l4

BASE = ";linux\n[SysMem]\nLinux.Memlock=0\n[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\n"
GROWTH_LINE = "Online settings write refused: the file would grow beyond"
OUT_OF_LIMITS = 26
NO_ACCESS_RIGHTS = 39


def with_gateway(config, fn):
    gw.enter_namespace("SETTINGS_ONLINE_NS")

    def body(g):
        c = l7.Client(l4.Link("udp"), size=400000)
        check(c.opened["result"] == 0, "channel open", g.lines())
        c.login()
        fn(g, c)
    gw.run_with(gw.Gateway(BINARY, BASE + config, prefix="gateway-settings-online-"), body)


def result_of(reply):
    tags = l7.decode(reply["body"])
    return l7.u16_of(bytes.fromhex([v for t, v in tags if int(t, 16) == 1][-1]))


def write(c, section, key, text):
    """Service 4: one string value."""
    return result_of(c.call(6, 4, l7.body(l7.complex_tag(0x81, [l7.string(0x10, section), l7.string(0x11, key),
                                                                l7.string(0x13, text)]))))


def read(c, section, key):
    """Service 3: the result and the text read."""
    tags = l7.decode(c.call(6, 3, l7.body(l7.complex_tag(0x81, [l7.string(0x10, section), l7.string(0x11, key)])))["body"])
    raw = bytes.fromhex([v for t, v in tags if int(t, 16) == 1][-1])
    return l7.u16_of(raw), raw[2:].split(b"\0")[0].decode()


def write_several(c, section, entries):
    """Service 7: one result per entry."""
    tags = []
    for key, text in entries:
        tags += [l7.complex_tag(0x86, []),
                 l7.complex_tag(0x87, [l7.string(0x10, section), l7.string(0x11, key)]),
                 l7.complex_tag(0x8A, [l7.string(0x13, text)])]
    reply = c.call(6, 7, l7.body(*tags), timeout=60)
    return [l7.u16_of(bytes.fromhex(v)) for t, v in l7.decode(reply["body"]) if int(t, 16) == 0x15]


class Renames:
    """Counts the files renamed onto a name in a folder (each write-back of the settings is one)."""
    IN_MOVED_TO = 0x80
    IN_NONBLOCK = 0x800

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        check(self.fd >= 0, "inotify_init1")
        check(self.libc.inotify_add_watch(self.fd, folder.encode(), self.IN_MOVED_TO) >= 0, "inotify_add_watch")

    def count(self, name):
        n = 0
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return n
            pos = 0
            while pos + 16 <= len(data):
                _, _, _, length = struct.unpack_from("iIII", data, pos)
                n += data[pos + 16:pos + 16 + length].split(b"\0")[0].decode() == name
                pos += 16 + length

    def close(self):
        os.close(self.fd)


def test_new_keys_stop_at_the_bound():
    # 10,000 anonymous writes of new keys of a section no component reads (200-character keys,
    # 1,000-character values): taken until the file would pass the bound (32768 bytes here, so that the
    # test takes seconds; the default is 262144), then each refused with 26 and one log line in all;
    # the file stays within the bound, and a write then costs about what one cost on the fresh file.
    def body(g, c):
        results, times = [], []
        for i in range(10000):
            key = ("Note.%d." % i).ljust(200, "k")
            start = time.monotonic()
            results.append(write(c, "CpFill", key, "%d" % i + "v" * 996))
            times.append(time.monotonic() - start)
        accepted = results.index(OUT_OF_LIMITS) if OUT_OF_LIMITS in results else len(results)
        check(20 < accepted < 30, "accepted %d writes" % accepted, g.lines())
        check(results[:accepted] == [0] * accepted, "the writes before the bound answer 0")
        check(results[accepted:] == [OUT_OF_LIMITS] * (10000 - accepted), "every write after the bound answers 26")
        size = os.path.getsize(g.cfg)
        check(32768 - 2 * 1210 < size <= 32768, "file of %d bytes" % size)
        check(g.count(GROWTH_LINE) == 1, "one line for the refusals", g.lines()[-20:])
        fresh = sorted(times[:50])[25]
        full = sorted(times[-500:])[250]
        check(full < fresh * 4 + 0.002, "a write on the full file takes %.2f ms, on the fresh file %.2f ms"
              % (full * 1000, fresh * 1000))
        # what the file holds stays writable as long as it does not grow
        check(write(c, "CpFill", ("Note.%d." % 0).ljust(200, "k"), "short") == 0, "a shorter value")
        check("=short\n" in g.config(), "written")
    with_gateway("[CmpSettings]\nOnlineMaxFileSize=32768\n", body)


def test_several_writes_on_a_large_file_rewrite_it_once():
    # 1,500 new keys in one request on a 2 MB file (the bound raised in the file): every entry answers
    # 0, and the file is rewritten once, not once per entry.
    big = "".join("Key%d=%s\n" % (i, "b" * 120) for i in range(16000))
    config = "[CmpSettings]\nOnlineMaxFileSize=4194304\n[CpMany]\nFirst=1\n\n[Big]\n" + big

    def body(g, c):
        check(os.path.getsize(g.cfg) > 2000000, "a 2 MB file")
        renames = Renames(g.dir)
        try:
            results = write_several(c, "CpMany", [("E%d" % i, "v%d" % i) for i in range(1500)])
            rewrites = renames.count("Gateway.cfg")
        finally:
            renames.close()
        check(results == [0] * 1500, "every entry answers 0: %r" % sorted(set(results)), g.lines()[-20:])
        check(rewrites == 1, "the file was rewritten %d times" % rewrites)
        text = g.config()
        check("E0=v0\n" in text and "E1499=v1499\n" in text and "Key15999=" in text, "all kept")
        check(read(c, "CpMany", "E1499") == (0, "v1499"), "read back")
    with_gateway(config, body)


def test_padded_sections_guarded_keys_and_hidden_values():
    # "[CmpLog ]" and "[ CmpLog]" are [CmpLog] under its guard; the keys that change timing, data safety
    # or real-time behaviour answer 39; guarded keys read like missing ones, while an open key reads back.
    config = ("[CmpLog]\nLogger.0.Name=PlcLog\n[CmpEdgeGateway]\nZun.0.HttpProxyUser=proxyuser\n"
              "Zun.0.CertThumbprint=ab12cd\n[CmpOpenSSL]\nServer.Cert=own.pem\n[SysProcess]\nCommand.0=true\n"
              "[CpOpen]\nAnswer=42\n")

    def body(g, c):
        for section in ("CmpLog ", " CmpLog", "[CmpLog ]", "[ CmpLog]"):
            check(write(c, section, "Logger.0.Filter", "0") == NO_ACCESS_RIGHTS, "[%s] refused" % section, g.lines())
        for section, key in [("CmpSrv", "AsyncServices"), ("CmpApp", "AsyncServices"), ("CmpFileTransfer", "AsyncServices"),
                             ("SysShm", "Linux.Retain.Use_O_DSYNC"), ("CmpTiqSdoClient", "MaxSegmentsPerCycle"),
                             ("SysMem", "Linux.Memlock"), ("SysCpuHandling", "Linux.DisableCpuDmaLatency")]:
            check(write(c, section, key, "0") == NO_ACCESS_RIGHTS, "[%s] %s refused" % (section, key), g.lines())
        text = g.config()
        check("[CmpLog " not in text and "[ CmpLog" not in text and "Filter" not in text, "nothing written", text.splitlines())
        check("AsyncServices" not in text and "DSYNC" not in text and "MaxSegments" not in text, "nothing written")
        for section, key in [("CmpEdgeGateway", "Zun.0.HttpProxyUser"), ("CmpEdgeGateway", "Zun.0.CertThumbprint"),
                             ("CmpOpenSSL", "Server.Cert"), ("SysProcess", "Command.0"), ("CmpLog", "Logger.0.Name")]:
            check(read(c, section, key) == (1, ""), "[%s] %s reads as missing" % (section, key))
        check(read(c, "CpOpen", "Answer") == (0, "42"), "an open key reads back")
        check(write(c, " CpOpen ", "Question", "six") == 0, "a padded open section is written")
        check("[CpOpen]\nAnswer=42\nQuestion=six\n" in g.config(), "into the section itself", g.config().splitlines())
    with_gateway(config, body)


if __name__ == "__main__":
    gw.main(globals(), TEST)
