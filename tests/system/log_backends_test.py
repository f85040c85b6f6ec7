#!/usr/bin/python3
"""Starts the real gateway with loggers whose backends are the CSV log file (class 260), the
shared-memory area "ShmLog" (class 0x110) and syslog (class 309), and checks from outside what each
of them produced: the file with its header blocks and rotation, the area's size, header and lines,
and one datagram per entry at a loopback listener.

Command line: see system_harness.py.
The area test runs the gateway with a /dev/shm of its own (a private mount namespace), so that it
never touches the machine's shared-memory objects.
"""
import os
import re
import shutil
import socket
import tempfile

import system_harness
from system_harness import check, run_until_ready

BINARY = MODULE_DIR = DEFAULT_CONFIG = None  # set by system_harness.main
STARS = ";" + "*" * 64
def config(cmplog, more=""):
    """The console backend (class 267) stays on as the second backend: it prints the ready line."""
    return (";linux\n[ComponentManager]\n\n[SysMem]\nLinux.Memlock=0\n\n[CM]\nCommCycleInterval=10\n\n[CmpLog]\n" + cmplog +
            "Logger.0.Backend.1.ClassId=267\n\n" + more)


# Outside a network namespace of its own the UDP block driver and the gateway's TCP comm driver stay on
# the loopback address.
LOOPBACK_ONLY = ("\n[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\n"
                 "\n[CmpGwCommDrvTcp]\nLocalAddress=127.0.0.1\n")


def run_gateway(d, text, prefix=(), while_running=None):
    """Starts the gateway in d with the configuration text, waits for the ready line, calls
    while_running(pid) if given, stops it with SIGTERM and returns what while_running returned."""
    with open(os.path.join(d, "Gateway.cfg"), "w") as f:
        f.write(text + LOOPBACK_ONLY)
    return run_until_ready(BINARY, d, prefix=prefix, while_running=while_running, settle=0.3)[1]


def header(name, filter_=0x1002F, max_entries=500, max_files=3, max_file_size=100000, eol="\n"):
    lines = [STARS, ";<loggername>%s</loggername>" % name, ";<logoptions>", ";\t<enable>1</enable>",
             ";\t<type>normal</type>", ";\t<timestamp>rtc high resolution</timestamp>",
             ";\t<deactivatable>0</deactivatable>", ";\t<dump>always</dump>", ";\t<filter>0x%08x<filter>" % filter_,
             ";\t<maxentries>%d</maxentries>" % max_entries, ";\t<maxfiles>%d</maxfiles>" % max_files,
             ";\t<maxfilesize>%d</maxfilesize>" % max_file_size, ";</logoptions>", ";<entries>",
             ";Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText", ";ClassId: LOG_INFO\t\t=1",
             ";ClassId: LOG_WARNING\t=2", ";ClassId: LOG_ERROR\t\t=4", ";ClassId: LOG_EXCEPTION\t=8",
             ";ClassId: LOG_DEBUG\t\t=16", ";ClassId: LOG_PRINTF\t=32", ";ClassId: LOG_COM\t\t=64", ";</entries>", STARS]
    return eol.join(lines) + eol


# A timestamp on a whole second has no milliseconds.
ENTRY = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3})?Z, 0x[0-9a-f]{8}, -?\d+, -?\d+, \d+, .*$")


def test_csv_file():
    d = tempfile.mkdtemp(prefix="gateway-logs-")
    try:
        cfg = config("Logger.0.Name=PlcLog\nLogger.0.Backend.0.ClassId=260\n")
        run_gateway(d, cfg)
        text = open(os.path.join(d, "PlcLog.csv")).read()
        check(text.startswith(header("PlcLog")), "header block:\n" + text[:2000])
        body = text[len(header("PlcLog")):].splitlines()
        check(len(body) > 10 and all(ENTRY.match(l) for l in body), "entry lines:\n" + "\n".join(body[:20]))
        check(any(l.endswith(", Pelmora Control ready") for l in body), "ready entry missing")
        # A restart appends a new block to the same file.
        run_gateway(d, cfg)
        text2 = open(os.path.join(d, "PlcLog.csv")).read()
        check(text2.startswith(text), "first run's contents changed")
        check(text2[len(text):].startswith(header("PlcLog")), "second header block")
        check(text2.count(STARS + "\n;<loggername>PlcLog</loggername>") == 2, "two blocks")
    finally:
        shutil.rmtree(d)


def test_csv_rotation():
    d = tempfile.mkdtemp(prefix="gateway-logs-")
    try:
        cfg = config("Logger.0.Name=PlcLog\nLogger.0.MaxFileSize=3000\nLogger.0.MaxFiles=2\n"
                     "Logger.0.Backend.0.ClassId=260\n")
        run_gateway(d, cfg)
        names = sorted(n for n in os.listdir(d) if n.startswith("PlcLog"))
        check(names == ["PlcLog.csv", "PlcLog_0.csv", "PlcLog_1.csv"], str(names))
        for n in names:
            text = open(os.path.join(d, n)).read()
            h = header("PlcLog", max_files=2, max_file_size=3000)
            check(text.startswith(h), n + " starts without its header")
            # a file is rotated before the first entry that finds it larger than the limit
            check(len(text) <= 3000 + 200 or n == "PlcLog.csv", "%s is %d bytes" % (n, len(text)))
    finally:
        shutil.rmtree(d)


def test_syslog():
    d = tempfile.mkdtemp(prefix="gateway-logs-")
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    try:
        cfg = config("Logger.0.Name=PlcLog\nLogger.0.Backend.0.ClassId=309\n",
                     "[SysSocket]\nsysLog.Port=%d\n" % port)
        run_gateway(d, cfg)
        listener.settimeout(0.5)
        grams = []
        try:
            while True:
                grams.append(listener.recv(4096).decode("latin-1"))
        except socket.timeout:
            pass
        form = re.compile(r"^<(\d+)> 1 \d{4}-\d\d-\d\dT\d{1,2}:\d{1,2}:\d{1,2}\.\d{1,3}Z \S+ (RTSV3|IEC)\.\S*\[-?\d+\]: ")
        check(len(grams) > 10, "%d datagrams" % len(grams))
        bad = [g for g in grams if not form.match(g) or g.endswith("\n") or "\0" in g]
        check(not bad, "not in syslog form: %r" % bad[:3])
        check(any(g.endswith(" RTSV3.CM[0]: Pelmora Control ready") and g.startswith("<6> ") for g in grams),
              "ready entry missing: %r" % grams[:5])
        check(any(re.search(r" RTSV3\.(Cmp|Sys)\w+\[", g) for g in grams), "component names in the tag")
    finally:
        listener.close()
        shutil.rmtree(d)


def test_shm_area():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("SKIP: a private /dev/shm needs root and unshare")
        return
    d = tempfile.mkdtemp(prefix="gateway-logs-")
    try:
        cfg = config("Logger.0.Name=PlcLog\nLogger.0.MaxEntries=40\nLogger.0.Backend.0.ClassId=0x110\n")
        prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$0" "$@"']

        def read_area(pid):
            # the process is sh exec'ed into the gateway: its root shows its own /dev/shm
            path = "/proc/%d/root/dev/shm/ShmLog" % pid
            st = os.stat(path)
            with open(path, "rb") as f:
                return st.st_mode & 0o777, f.read()

        mode, area = run_gateway(d, cfg, prefix, read_area)
        check(mode == 0o600, "mode %o" % mode)
        check(len(area) == 40 * 152, "size %d" % len(area))
        text = area.decode("latin-1")
        h = header("PlcLog", max_entries=40, eol="\r\n")
        # The area is a ring: the header was written first and may have been overwritten by now;
        # every complete line between is an entry line ending with CR LF.
        lines = text.split("\r\n")
        inner = lines[1:-1]
        check(any(l.endswith(", Pelmora Control ready") for l in inner) or text.startswith(h),
              "neither header nor ready entry:\n" + text[:800])
        entries = [l for l in inner if not l.startswith(";")]
        check(entries and all(ENTRY.match(l) for l in entries), "entry lines: %r" % entries[:5])
    finally:
        shutil.rmtree(d)


def test_shm_area_header():
    """With few entries at start-up the header block is still whole at the start of a large area."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("SKIP: a private /dev/shm needs root and unshare")
        return
    d = tempfile.mkdtemp(prefix="gateway-logs-")
    try:
        cfg = config("Logger.0.Name=PlcLog\nLogger.0.MaxEntries=2000\nLogger.0.Backend.0.ClassId=0x110\n")
        prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$0" "$@"']
        area = run_gateway(d, cfg, prefix, lambda pid: open("/proc/%d/root/dev/shm/ShmLog" % pid, "rb").read())
        check(len(area) == 2000 * 152, "size %d" % len(area))
        text = area.decode("latin-1")
        h = header("PlcLog", max_entries=2000, eol="\r\n")
        check(text.startswith(h), "header:\n" + text[:1500])
        used = text.rstrip(" ")
        check(used.endswith("\r\n"), "last line complete")
        entries = used[len(h):].split("\r\n")[:-1]
        check(len(entries) > 10 and all(ENTRY.match(l) for l in entries), "entries: %r" % entries[:5])
        check(any(l.endswith(", Pelmora Control ready") for l in entries), "ready entry missing")
    finally:
        shutil.rmtree(d)


def test_unwritable_log_folder():
    """A log file that cannot be opened gives one console line naming it, however many entries
    follow (start-up and shutdown), and the gateway runs and stops as usual. The folder is a path
    under a plain file, and, where a mount namespace can be made, a read-only bind mount (root ignores
    mode bits, so a folder's mode alone would not stop it)."""
    cases = [("path under a file", None)]
    if os.geteuid() == 0 and shutil.which("unshare") is not None:
        cases.append(("read-only mount", ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                          'mount --bind "$LOGDIR" "$LOGDIR" && '
                                          'mount -o remount,bind,ro "$LOGDIR" && exec "$0" "$@"']))
    else:
        print("SKIP (read-only mount): a mount namespace needs root and unshare")
    for what, prefix in cases:
        d = tempfile.mkdtemp(prefix="gateway-logs-")
        try:
            logdir = os.path.join(d, "logs")
            if prefix is None:
                with open(logdir, "w") as f:
                    f.write("a file, not a folder\n")
            else:
                os.mkdir(logdir)
            # the logger's name is its file, relative to the working folder
            logfile = "logs/PlcLog.csv"
            with open(os.path.join(d, "Gateway.cfg"), "w") as f:
                f.write(config("Logger.0.Name=%s\nLogger.0.Backend.0.ClassId=260\n" % logfile) + LOOPBACK_ONLY)
            lines, _ = run_until_ready(BINARY, d, prefix=prefix or (), env={"LOGDIR": logdir}, settle=0.3)
            named = [l for l in lines if logfile in l]
            check(len(named) == 1, "%s: lines naming %s: %r" % (what, logfile, named), lines)
            check("cannot be opened" in named[0], "%s: %s" % (what, named[0]))
            check(not os.path.exists(os.path.join(d, logfile)), "%s: the file was written" % what)
        finally:
            shutil.rmtree(d)


if __name__ == "__main__":
    system_harness.main(globals())
