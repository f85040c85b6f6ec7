#!/usr/bin/python3
"""Drives the real gateway to check, from outside, what its console log and its configuration file
show: the console line form with the entries logged before the loggers existed first and the
shutdown lines last, per-component filters, the write-back of the configuration file (kept byte
for byte, permission bits kept, never touched when write-protected), the take-over of a temporary
file left by an interrupted write, and the copy of "Master.cfg" to a missing configuration file.

The loadable test component "CmTestModule" logs and writes settings as CM_TEST_MODULE_MODE asks.

Command line: see system_harness.py.
"""
import os
import re
import shutil
import stat
import tempfile

import system_harness
from system_harness import EXIT_LINES, check, run_until_ready

BINARY = MODULE_DIR = DEFAULT_CONFIG = None  # set by system_harness.main
# A timestamp on a whole second has no milliseconds.
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3})?Z): Cmp=([^,]{1,30}), Class=(\d+), Error=(-?\d+), "
                      r"Info=(\d+), pszInfo=(.*)$")
EARLY = "Cmp=CmTestModule, Class=1, Error=0, Info=6, pszInfo= entry logged before the loggers exist"
# Test configurations leave the memory unlocked and load the test component.
# Outside a network namespace of its own the UDP block driver and the gateway's TCP comm driver stay on
# the loopback address.
MODULE_SECTION = ("[SysMem]\nLinux.Memlock=0\n\n[ComponentManager]\nComponent.1=CmTestModule\n"
                  "\n[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\n"
                  "\n[CmpGwCommDrvTcp]\nLocalAddress=127.0.0.1\n")


def run_gateway(d, args=(), mode=None, while_running=None):
    """Starts the gateway in d with the test component, waits for the ready line, calls
    while_running() if given, stops it with SIGTERM and returns its output lines and the result of
    while_running."""
    env = {"LD_LIBRARY_PATH": MODULE_DIR}
    if mode:
        env["CM_TEST_MODULE_MODE"] = mode
    return run_until_ready(BINARY, d, args, env, while_running=(lambda pid: while_running()) if while_running else None)


def workdir(files):
    d = tempfile.mkdtemp(prefix="gateway-")
    for name, text in files.items():
        with open(os.path.join(d, name), "w", newline="") as f:
            f.write(text)
    return d


# The secure channel stores the hash of the node's own certificate, which it makes at the first
# start, in its own section (appended when the file has none): that value is not the settings'
# business here, so the files below carry the key and comparisons ignore its value.
SECURE_CHANNEL_HASH = re.compile(r"(?m)^(CertificateHash=)[0-9a-f]*$")
SECURE_CHANNEL_APPENDED = re.compile(r"\n\[CmpSecureChannel\]\nCertificateHash=\n$")


def read(d, name):
    with open(os.path.join(d, name), newline="") as f:
        return SECURE_CHANNEL_APPENDED.sub("", SECURE_CHANNEL_HASH.sub(r"\1", f.read()))


def thread_names():
    """Names of the threads of the one gateway child of this process, as ps -L shows them."""
    names = []
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.path.realpath("/proc/%s/exe" % pid) == os.path.realpath(BINARY) and \
                    int(open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                for tid in os.listdir("/proc/%s/task" % pid):
                    names.append(open("/proc/%s/task/%s/comm" % (pid, tid)).read().strip())
        except OSError:
            pass
    return names


def module_lines(lines):
    return [l for l in lines if "Cmp=CmTestModule, " in l and "through the filter" in l]


def passed_classes(lines):
    return sorted(int(LOG_LINE.match(l).group(3)) for l in module_lines(lines))


# ---- the tests ----

def test_console_form():
    """No [CmpLog] settings: the console backend prints every entry in its line form, the entry
    logged before the loggers existed comes before the first entry of the running logger, and the
    shutdown entries appear between the process's own shutdown lines."""
    d = workdir({"Gateway.cfg": ";linux\n" + MODULE_SECTION})
    try:
        lines, threads = run_gateway(d, mode="log", while_running=thread_names)
        check("CMCommCycleTask" in threads, "thread names %s" % threads, lines)
        log = [l for l in lines if ": Cmp=" in l]
        check(log, "no log lines", lines)
        for l in log:
            m = LOG_LINE.match(l)
            check(m is not None, "line form: %r" % l, lines)
            cls, text = int(m.group(3)), m.group(6)
            marker = "****" if cls & 4 else "####" if cls & 8 else "!!!!" if cls & 2 else ""
            check(text.startswith(marker + " "), "marker of class %d: %r" % (cls, l), lines)
        early = [i for i, l in enumerate(lines) if l.endswith(EARLY)]
        check(len(early) == 1, "early entry shown %d times" % len(early), lines)
        component_list = [i for i, l in enumerate(lines) if ", Info=10, pszInfo= <cmp>" in l]
        check(component_list and early[0] < component_list[0], "early entry not before the component list", lines)
        # Early entries are stamped when the standard logger adopts them: all share one timestamp.
        stamp = LOG_LINE.match(lines[early[0]]).group(1)
        check(all(l.startswith(stamp + ": ") for l in lines[:early[0]] if ": Cmp=" in l),
              "entries of the running logger before the early entry", lines)
        expected = {
            1: "Cmp=CmTestModule, Class=1, Error=0, Info=7, pszInfo= class 1 through the filter",
            2: "Cmp=CmTestModule, Class=2, Error=0, Info=7, pszInfo=!!!! class 2 through the filter",
            4: "Cmp=CmTestModule, Class=4, Error=0, Info=7, pszInfo=**** class 4 through the filter",
            8: "Cmp=CmTestModule, Class=8, Error=0, Info=7, pszInfo=#### class 8 through the filter",
        }
        for cls, text in expected.items():
            check(any(l.endswith(": " + text) for l in lines), "missing %r" % text, lines)
        check(passed_classes(lines) == [1, 2, 4, 8], "classes %s" % passed_classes(lines), lines)
        begin, end = lines.index(EXIT_LINES[0]), lines.index(EXIT_LINES[1])
        for text in ("Cmp=CM, Class=1, Error=0, Info=35, pszInfo= Pelmora Control shutdown...",
                     "Cmp=CM, Class=1, Error=0, Info=36, pszInfo= Pelmora Control shutdown done"):
            found = [i for i, l in enumerate(lines) if l.endswith(": " + text)]
            check(len(found) == 1 and begin < found[0] < end, "shutdown line %r" % text, lines)
    finally:
        shutil.rmtree(d)


def test_component_filter():
    """<Cmp>.Filter decides what passes; warnings, errors and exceptions pass whatever it says."""
    cases = [("", [1, 2, 4, 8]), ("CmTestModule.Filter=0\n", [2, 4, 8]),
             ("CmTestModule.Filter=0x10\n", [2, 4, 8, 16]), ("CmTestModule.Filter=0xFFFFFFFF\n", [1, 2, 4, 8, 16]),
             ("CmTestModule.Filter=1\n", [1, 2, 4, 8])]
    for setting, classes in cases:
        d = workdir({"Gateway.cfg": ";linux\n" + MODULE_SECTION + "\n[CmpLog]\n" + setting})
        try:
            lines, _ = run_gateway(d, mode="log")
            check(passed_classes(lines) == classes, "%r: classes %s" % (setting, passed_classes(lines)), lines)
        finally:
            shutil.rmtree(d)


WRITE_BACK_TEXT = (";linux\n"
                   "; a comment line that stays\n"
                   + MODULE_SECTION +
                   "\n[Unknown.Section]\n"
                   "zeta=1\n"
                   "Alpha = two ; trailing comment\n"
                   ";commented=3\n"
                   "\n"
                   "[CmTestModule]\n"
                   "Existing=1\n"
                   "\n"
                   "[CmpSecureChannel]\n"
                   "CertificateHash=\n"
                   "\n"
                   "[CM]\n"
                   "CommCycleInterval=10\n"
                   "; last line without line end")


def own_files(d):
    """What the settings left in the working directory: the crypto component's certificate store
    and exchange folders (".pki", "cert"), made at every start, are not theirs."""
    return sorted(n for n in os.listdir(d) if n not in (".pki", "cert"))


def test_write_back():
    """A value written by a component of the running process rewrites the file: everything else
    stays byte for byte, the permission bits stay, no temporary file is left, and a value with a
    line break is refused with 24 and never reaches the file."""
    d = workdir({"Gateway.cfg": WRITE_BACK_TEXT})
    try:
        cfg = os.path.join(d, "Gateway.cfg")
        os.chmod(cfg, 0o600)
        lines, (during, mode) = run_gateway(d, mode="write",
                                            while_running=lambda: (read(d, "Gateway.cfg"), os.stat(cfg).st_mode))
        check("CmTestModule: SettgSetIntValue 0" in lines, "write result", lines)
        check("CmTestModule: SettgSetStringValue 24" in lines, "line break in a value not refused with 24", lines)
        expected = WRITE_BACK_TEXT.replace("Existing=1\n", "Existing=1\nWritten=7\n")
        check(during == expected, "file after the write:\n%r\nexpected:\n%r" % (during, expected), lines)
        check(stat.S_IMODE(mode) == 0o600, "permission bits %o" % stat.S_IMODE(mode), lines)
        check(read(d, "Gateway.cfg") == expected, "file changed at shutdown", lines)
        check(own_files(d) == ["Gateway.cfg"], "files left: %s" % os.listdir(d), lines)
        # A second run finds the value and writes nothing.
        before, before_text = os.stat(cfg), read(d, "Gateway.cfg")
        lines, _ = run_gateway(d, mode="write")
        after, after_text = os.stat(cfg), read(d, "Gateway.cfg")
        check("CmTestModule: SettgSetIntValue 0" in lines, "second write result", lines)
        if (before.st_ino, before.st_mtime_ns) != (after.st_ino, after.st_mtime_ns):
            # The secure channel stores the hash of the certificate it makes in the background in
            # whichever run finishes it; that may be this one. Nothing else may change.
            added = set(after_text.splitlines()) - set(before_text.splitlines())
            check(set(before_text.splitlines()) <= set(after_text.splitlines()) and
                  all(l == "[CmpSecureChannel]" or l.startswith("CertificateHash=") for l in added),
                  "unchanged value rewritten:\n%s" % after_text)
    finally:
        shutil.rmtree(d)


def test_write_protected():
    """IsWriteProtected=1: a write is refused with 25 and the file is never touched."""
    text = ";linux\n" + MODULE_SECTION + "\n[CmpSettings]\nIsWriteProtected=1\n\n[CmTestModule]\nExisting=1\n"
    d = workdir({"Gateway.cfg": text})
    try:
        cfg = os.path.join(d, "Gateway.cfg")
        before = os.stat(cfg)
        lines, _ = run_gateway(d, mode="write")
        after = os.stat(cfg)
        check("CmTestModule: SettgSetIntValue 25" in lines, "write result", lines)
        check(read(d, "Gateway.cfg") == text, "write-protected file changed", lines)
        check((before.st_ino, before.st_mtime_ns, before.st_ctime_ns) == (after.st_ino, after.st_mtime_ns,
                                                                        after.st_ctime_ns), "file touched", lines)
        check(own_files(d) == ["Gateway.cfg"], "files left: %s" % os.listdir(d), lines)
    finally:
        shutil.rmtree(d)


def test_interrupted_write():
    """A write-back interrupted after the delete leaves only "Gateway.cfg_": the next start takes it
    over as the configuration file."""
    text = ";linux\n" + MODULE_SECTION + "\n[CM]\nCommCycleInterval=10\n"
    d = workdir({"Gateway.cfg_": text})
    try:
        lines, _ = run_gateway(d)
        check("CmTestModule: CH_INIT_FINISHED" in lines, "configuration of the temporary file not used", lines)
        check(own_files(d) == ["Gateway.cfg"], "files: %s" % os.listdir(d), lines)
        check(read(d, "Gateway.cfg") == text, "taken-over file differs", lines)
    finally:
        shutil.rmtree(d)


def test_master_cfg():
    """A missing configuration file, named or the default, is created as a copy of "Master.cfg"."""
    master = ";linux\n; the template\n" + MODULE_SECTION + "\n[CM]\nCommCycleInterval=10\n"
    for args, name in (((), "Gateway.cfg"), (("site.cfg",), "site.cfg")):
        d = workdir({"Master.cfg": master})
        try:
            lines, _ = run_gateway(d, args)
            check("INFO: using %s as config file" % name in lines, "using-line", lines)
            check("CmTestModule: CH_INIT_FINISHED" in lines, "copied configuration not used", lines)
            check(read(d, name) == master and read(d, "Master.cfg") == master, "copy of the template", lines)
            check(not any("Cannot find configuration" in l for l in lines), "missing-configuration line", lines)
        finally:
            shutil.rmtree(d)


def test_missing_config():
    """Without the file and without a template: a named file gives one error entry, logged before
    the loggers exist and so shown first; the default name gives none. The process runs on."""
    for args, expected in ((("absent.cfg",), 1), ((), 0)):
        d = workdir({})
        try:
            lines, _ = run_gateway(d, args)
            missing = [i for i, l in enumerate(lines) if "Cannot find configuration" in l]
            check(len(missing) == expected, "%d missing-configuration lines" % len(missing), lines)
            if expected:
                l = lines[missing[0]]
                check(l.endswith(": Cmp=CM, Class=4, Error=16, Info=3, "
                                 "pszInfo=**** Cannot find configuration <file>absent.cfg</file>"), l, lines)
                first = [i for i, l in enumerate(lines) if ": Cmp=" in l and "Failed to resolve" not in l]
                check(first[0] == missing[0], "not the first entry shown", lines)
        finally:
            shutil.rmtree(d)


def test_odd_config():
    """A FIFO or a directory named as the configuration file is refused in one line without waiting
    on it; start-up goes on without settings and SIGTERM still ends the process."""
    for kind in ("FIFO", "directory"):
        d = workdir({})
        try:
            path = os.path.join(d, "site.cfg")
            if kind == "FIFO":
                os.mkfifo(path)
            else:
                os.mkdir(path)
            lines, _ = run_gateway(d, ("site.cfg",))
            refused = [l for l in lines if "site.cfg is a %s: not opened" % kind in l]
            check(len(refused) == 1, "%s: %d refusal lines" % (kind, len(refused)), lines)
            check(stat.S_ISFIFO(os.lstat(path).st_mode) if kind == "FIFO" else os.path.isdir(path),
                  "%s replaced" % kind, lines)
        finally:
            shutil.rmtree(d)


def test_linked_config():
    """A configuration file that is a link (an operator's layout) is written through it: the link
    stays, its target holds the new text and no temporary file is left on either side."""
    d = workdir({})
    try:
        os.mkdir(os.path.join(d, "real"))
        with open(os.path.join(d, "real", "Gateway.cfg"), "w", newline="") as f:
            f.write(WRITE_BACK_TEXT)
        os.symlink(os.path.join("real", "Gateway.cfg"), os.path.join(d, "Gateway.cfg"))
        lines, _ = run_gateway(d, mode="write")
        check("CmTestModule: SettgSetIntValue 0" in lines, "write result", lines)
        check(os.path.islink(os.path.join(d, "Gateway.cfg")), "link replaced", lines)
        expected = WRITE_BACK_TEXT.replace("Existing=1\n", "Existing=1\nWritten=7\n")
        check(read(d, "real/Gateway.cfg") == expected, "target after the write", lines)
        # the certificate store makes its folders at every start
        check(sorted(set(os.listdir(d)) - {".pki", "cert"}) == ["Gateway.cfg", "real"] and os.listdir(os.path.join(d, "real")) == ["Gateway.cfg"],
              "files left: %s %s" % (os.listdir(d), os.listdir(os.path.join(d, "real"))), lines)
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    system_harness.main(globals())
