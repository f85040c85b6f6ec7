#!/usr/bin/python3
"""Drives the real gateway process from outside: options, start-up to the ready line, signals,
background mode, modules named in the configuration, safe mode, the crash guard of the cycle, and the
launcher that keeps the gateway from changing thread scheduling (keep_scheduling.py).

Command line: see system_harness.py.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import process_check
import system_harness
from keep_scheduling import command
from system_harness import EXIT_LINES, READY, START_TIMEOUT, Gateway, check

BANNER = "Pelmora Control V3.5.21.30 for ARM-64Bit - build Oct 13 2025"
USAGE = "Usage: pelmoracontrol [OPTION]... [ConfigurationFile]"
HANDLER_LINE = "main_signalhandler[307]: INFO: SIGTERM, SIGINT"
BINARY = MODULE_DIR = DEFAULT_CONFIG = None  # set by system_harness.main
# The source tree: this script lies in its tests/system/.
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(args, workdir, timeout=START_TIMEOUT):
    """Runs the gateway to its end; its output is checked for sanitizer reports and its end for a
    signal."""
    r = subprocess.run(command(BINARY, *args), cwd=workdir, capture_output=True, text=True, timeout=timeout,
                       errors="replace")
    process_check.check_ended((r.stdout + "\n" + r.stderr).splitlines(), r.returncode, where="gateway")
    return r


# Outside a network namespace of its own the UDP block driver and the gateway's TCP comm driver stay on
# the loopback address.
LOOPBACK_ONLY = ("\n[CmpBlkDrvUdp]\nMaxInterfaces=1\nitf.0.ipaddress=127.0.0.1\n"
                 "\n[CmpGwCommDrvTcp]\nLocalAddress=127.0.0.1\n")


def workdir(config_text=None):
    """A temporary directory with the configuration (the default one when none is given); test
    configurations leave the process's memory unlocked."""
    d = tempfile.mkdtemp(prefix="gateway-")
    if config_text is None:
        with open(DEFAULT_CONFIG) as f:
            config_text = f.read()
    with open(os.path.join(d, "Gateway.cfg"), "w") as f:
        f.write(config_text + "\n[SysMem]\nLinux.Memlock=0\n" + LOOPBACK_ONLY)
    return d


def module_env(mode=None):
    env = {"LD_LIBRARY_PATH": MODULE_DIR}
    if mode:
        env["CM_TEST_MODULE_MODE"] = mode
    return env


def stop(gateway, sig=signal.SIGTERM):
    started = time.monotonic()
    gateway.proc.send_signal(sig)
    status = gateway.drain()
    elapsed = time.monotonic() - started
    check(status == 0, "exit status %d" % status, gateway)
    check(HANDLER_LINE in gateway.lines, "signal handler line missing", gateway)
    for line in EXIT_LINES:
        check(line in gateway.lines, "missing %r" % line, gateway)
    check(gateway.lines.index(EXIT_LINES[0]) < gateway.lines.index(EXIT_LINES[1]), "exit lines out of order", gateway)
    check(elapsed < 5.0, "shutdown took %.2f s" % elapsed, gateway)
    return elapsed


def start(d, args=(), env=None):
    g = Gateway(BINARY, d, args, env)
    check(g.wait_for(READY), "no ready line", g)
    return g


# ---- the tests ----

def test_help():
    r = run(["-h"], tempfile.gettempdir())
    check(r.returncode == 0, "status %d" % r.returncode)
    check(USAGE in r.stdout and "-b, --daemon\t\t run in the background" in r.stdout, r.stdout)


def test_unknown_option():
    r = run(["--no-such-option"], tempfile.gettempdir())
    check(r.returncode == 0 and USAGE in r.stdout, r.stdout)


def test_version():
    r = run(["-v"], tempfile.gettempdir())
    check(r.returncode == 0, "status %d" % r.returncode)
    check(BANNER in r.stdout, r.stdout)
    check("Device name:   Pelmora Edge Gateway Linux arm64 " in r.stdout, r.stdout)
    m = re.search(r"^Static Components: (.*)$", r.stdout, re.M)
    check(m is not None, r.stdout)
    names = m.group(1).split()
    check(len(names) == 65, "%d components" % len(names))
    check(names[0] == "CM" and names[-1] == "SysTimeRtc" and "CmpEdgeGateway" in names, str(names))


def test_version_with_daemon():
    r = run(["-v", "-b"], tempfile.gettempdir(), timeout=10)
    check(r.returncode == 0 and "Static Components: CM " in r.stdout, r.stdout)
    check("running in the background" not in r.stdout, r.stdout)


def test_start_and_sigterm():
    d = workdir()
    g = start(d)
    try:
        check("INFO: using Gateway.cfg as config file" in g.lines, "using-line", g)
        elapsed = stop(g)
        print("SIGTERM to exit: %.3f s" % elapsed)
    finally:
        g.kill()
        shutil.rmtree(d)


def test_sigint_and_arguments():
    d = workdir()
    shutil.copy(os.path.join(d, "Gateway.cfg"), os.path.join(d, "a.cfg"))
    g = start(d, ["--debug=5", "a.cfg", "b.cfg"])
    try:
        check("ERROR: unhandled ARGV-elements: b.cfg" in g.lines, "surplus argument line", g)
        check("INFO: using a.cfg as config file" in g.lines, "using-line", g)
        stop(g, signal.SIGINT)
    finally:
        g.kill()
        shutil.rmtree(d)


def test_env_config():
    d = workdir()
    shutil.copy(os.path.join(d, "Gateway.cfg"), os.path.join(d, "from-env.cfg"))
    g = start(d, ["--debug"], env={"PlcConfigFile": "from-env.cfg"})
    try:
        check("INFO: using from-env.cfg as config file" in g.lines, "using-line", g)
        stop(g)
    finally:
        g.kill()
        shutil.rmtree(d)


def test_sigpipe_ignored():
    d = workdir()
    g = start(d)
    try:
        g.proc.send_signal(signal.SIGPIPE)
        time.sleep(0.5)
        check(g.proc.poll() is None, "SIGPIPE ended the process", g)
        stop(g)
    finally:
        g.kill()
        shutil.rmtree(d)


def processes_in(directory):
    """Pids of gateway processes whose working directory is the given one."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % pid) == directory and \
                    os.path.realpath(os.readlink("/proc/%s/exe" % pid)) == os.path.realpath(BINARY):
                found.append(int(pid))
        except OSError:
            pass
    return found


def thread_count(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def test_daemon():
    d = os.path.realpath(workdir())
    try:
        r = run(["-b"], d, timeout=10)
        check(r.returncode == 0, "parent status %d" % r.returncode)
        check("INFO: ... running in the background" in r.stdout, r.stdout)
        # The detach forks twice; the process that stays is the one whose manager started its tasks.
        deadline = time.monotonic() + 10
        pids = []
        while time.monotonic() < deadline:
            pids = processes_in(d)
            if len(pids) == 1 and thread_count(pids[0]) > 1:
                break
            time.sleep(0.05)
        check(len(pids) == 1, "detached processes: %s" % pids)
        pid = pids[0]
        check(os.getsid(pid) == pid, "not a session leader")
        time.sleep(0.5)
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while processes_in(d) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(not processes_in(d), "detached process did not end")
    finally:
        for pid in processes_in(d):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(d)


def test_module_loaded():
    d = workdir(";linux\n[ComponentManager]\nComponent.1=CmTestModule\n")
    g = start(d, env=module_env())
    try:
        check("CmTestModule: CH_INIT_SYSTEM core 0x0305151e" in g.lines, "module not entered", g)
        check("CmTestModule: CH_INIT_FINISHED" in g.lines, "module not initialised", g)
        stop(g)
        check("CmTestModule: CH_EXIT" in g.lines, "module not exited", g)
    finally:
        g.kill()
        shutil.rmtree(d)


def test_missing_module():
    d = workdir(";linux\n[ComponentManager]\nComponent.0=NoSuchModule\nComponent.1=../CmTestModule\n"
                "Component.2=CmTestModule\n")
    g = start(d, env=module_env())
    try:
        check(any(l.startswith("dlopen(libNoSuchModule.so):") for l in g.lines), "dlopen line", g)
        check(any("<cmp>NoSuchModule</cmp> NOT loaded" in l for l in g.lines), "NOT loaded line", g)
        check(any("<cmp>../CmTestModule</cmp> NOT loaded" in l for l in g.lines), "unsafe name accepted", g)
        check("CmTestModule: CH_INIT_FINISHED" in g.lines, "start did not go on", g)
        stop(g)
    finally:
        g.kill()
        shutil.rmtree(d)


def test_safe_mode():
    d = workdir(";linux\n[ComponentManager]\nComponent.0=CmTestModule\n")
    g = Gateway(BINARY, d, env=module_env("fail_init2"))
    try:
        status = g.drain(timeout=START_TIMEOUT)
        check(status == 0, "status %d" % status, g)
        check(any("Switch to safe mode!" in l for l in g.lines), "safe-mode line", g)
        check(any("<cmp>CmTestModule</cmp> init (3) failed" in l for l in g.lines), "init error line", g)
        for line in EXIT_LINES:
            check(line in g.lines, "missing %r" % line, g)
        check("CmTestModule: CH_EXIT" in g.lines, "no orderly shutdown", g)
    finally:
        g.kill()
        shutil.rmtree(d)


def test_crash_in_init():
    # A crash in an initialisation hook is caught in the hook task, the start-up goes on with the
    # next component, and the failed hook leads to safe mode and an orderly shutdown.
    d = workdir(";linux\n[ComponentManager]\nComponent.0=CmTestModule\n")
    g = Gateway(BINARY, d, env=module_env("crash_init2"))
    try:
        status = g.drain(timeout=START_TIMEOUT)
        check(status == 0, "status %d" % status, g)
        check(any("*HANDLED EXCPT* <excpt>AccessViolation</excpt> in CH_INIT2" in l for l in g.lines),
              "handled-exception line", g)
        check(any("<cmp>CmTestModule</cmp> init (3) failed" in l for l in g.lines), "init error line", g)
        check(any("Switch to safe mode!" in l for l in g.lines), "safe-mode line", g)
        check(READY in g.text() and EXIT_LINES[1] in g.lines, "start-up or shutdown incomplete", g)
    finally:
        g.kill()
        shutil.rmtree(d)


def test_crash_in_cycle():
    d = workdir(";linux\n[ComponentManager]\nComponent.0=CmTestModule\n[CM]\nCommCycleInterval=5\n")
    g = start(d, env=module_env("crash_cycle"))
    try:
        check(g.wait_for("exceptions in CH_COMM_CYCLE: Stop logging", timeout=10), "stop-logging line", g)
        time.sleep(0.5)
        check(g.proc.poll() is None, "process ended", g)
        stop(g)
        handled = [l for l in g.lines if "*HANDLED EXCPT*" in l and "CH_COMM_CYCLE" in l]
        check(len(handled) == 2, "%d handled-exception lines" % len(handled), g)
    finally:
        g.kill()
        shutil.rmtree(d)


def test_crypto_operational():
    # The entropy source registers at CH_POST_INIT, which makes the crypto component operational:
    # CH_PRE_INIT2 then names the library instead of switching to safe mode.
    with open(DEFAULT_CONFIG) as f:
        d = workdir(f.read() + "\n[CmpLog]\nCmpOpenSSL.Filter=0xFFFFFFFF\n")
    g = start(d)
    try:
        check(any(re.search(r"Cmp=CmpOpenSSL, Class=16, .*Using OpenSSL 3\.", l) for l in g.lines), "library line", g)
        check(not any("Switching to safe mode" in l or "Switch to safe mode" in l for l in g.lines), "safe mode", g)
        check(not any("Cmp=CmpOpenSSL, Class=4" in l for l in g.lines), "error line", g)
        stop(g)
    finally:
        g.kill()
        shutil.rmtree(d)


# The standard logger on the console with every class, debug entries included.
DEBUG_LOGGER = "\n[CmpLog]\nLogger.0.Name=StdLogger\nLogger.0.Filter=0xFFFFFFFF\nLogger.0.Backend.0.ClassId=267\n"
SCHED_OTHER = 0


def thread_policies(pid):
    """(name, scheduling policy) of each thread of the process: field 41 of /proc/<pid>/task/<tid>/stat."""
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except OSError:
            continue  # the thread has ended
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()  # from field 3 on
        found.append((name, int(fields[41 - 3])))
    return found


def test_scheduling_kept():
    # Started by the tests, the gateway runs under a filter that refuses its scheduling calls: its
    # real-time event task (priority 30, which would be SCHED_FIFO) logs the refusal at debug level and
    # runs on, and no thread leaves the normal class.
    with open(DEFAULT_CONFIG) as f:
        d = workdir(f.read() + DEBUG_LOGGER)
    g = start(d)
    try:
        with open("/proc/%d/status" % g.proc.pid) as f:
            status = f.read()
        check(re.search(r"^NoNewPrivs:\s+1$", status, re.M) and re.search(r"^Seccomp:\s+2$", status, re.M),
              "no seccomp filter on the gateway:\n" + status)
        policies = thread_policies(g.proc.pid)
        check(("TiqEventTask", SCHED_OTHER) in policies, "event task: %s" % policies, g)
        check(all(policy == SCHED_OTHER for _, policy in policies), "thread policies: %s" % policies, g)
        stop(g)
        refused = "SysTaskSetPriorityLinux [TiqEventTask]: pthread_setschedparam Operation not permitted"
        check(any(l.endswith("Cmp=SysTask, Class=16, Error=1, Info=0, pszInfo= " + refused) for l in g.lines),
              "refusal line missing", g)
    finally:
        g.kill()
        shutil.rmtree(d)


def test_scheduling_launcher_failure():
    # A program the launcher cannot start: status 127 and the reason, nothing else run.
    r = subprocess.run(command("/nonexistent/pelmoracontrol"), capture_output=True, text=True, timeout=10)
    check(r.returncode == 127, "status %d" % r.returncode)
    check("cannot run /nonexistent/pelmoracontrol: No such file or directory" in r.stderr, r.stderr)


def test_exports():
    out = subprocess.run(["nm", "-D", "--defined-only", BINARY], capture_output=True, text=True).stdout
    symbols = {line.split()[-1] for line in out.splitlines() if line.strip()}
    check("CM__Entry" in symbols and "CMGetAPI2" in symbols, "dynamic symbols missing")


def _guard_rows():
    """(section or None, key pattern or None) of every row of the online write guard table."""
    text = open(os.path.join(SOURCE_DIR, "Components/CmpSettings/SettingsOnlineService.cpp")).read()
    table = re.search(r"kGuardTable\[\] = \{(.*?)\n\};", text, re.S).group(1)
    rows = re.findall(r'\{(nullptr|"[^"]*"), (nullptr|"[^"]*"), Guard::\w+\}', table)
    check(len(rows) > 10, "guard table not found: %r" % rows)
    secrets = re.findall(r'"([^"]*)"', re.search(r"kSecretTable\[\] = \{(.*?)\};", text, re.S).group(1))
    check(len(secrets) > 5, "secret table not found: %r" % secrets)
    return ([tuple(None if v == "nullptr" else v.strip('"') for v in row) for row in rows] +
            [(None, pattern) for pattern in secrets])


def _matches(section, key, row_section, row_key):
    """As the guard table matches: letter case ignored, '#' one or more digits, '*' anything."""
    if row_section is not None and section.lower() != row_section.lower():
        return False
    if row_key is None:
        return True
    pattern = "".join("[0-9]+" if c == "#" else ".*" if c == "*" else re.escape(c) for c in row_key)
    return re.fullmatch(pattern, key.strip(), re.I) is not None


def test_every_key_read_is_guarded_or_open():
    """Every settings key the gateway reads at start and stop, with its drivers, routers, loggers and
    channels configured so that their per-entry keys are read too, is either guarded against anonymous
    online writes or listed as open with its reason; a key added without a row fails here. (Keys read
    only later are held against the same lists by scripts/check-settings-keys.py.)"""
    rows = _guard_rows()
    open_rows = []
    for line in open(os.path.join(SOURCE_DIR, "tests/system/settings_open_keys.txt")):
        if line.strip() and not line.startswith("#"):
            section, key, why = (p.strip() for p in line.split("|", 2))
            check(why != "", "open key without a reason: " + line)
            open_rows.append((section, key))
    # Per-entry keys read too: the CAN client with a channel (a node id, else the driver fails its
    # start-up and the gateway shuts down at once; no CAN here: it stays idle), a router
    # with a subnet, a syslog backend on the loopback address.
    d = workdir("[CmpBlkDrvCanClient]\nNumChannels=1\n0.NodeId=5\n[CmpRouter]\n0.NumSubnets=1\n"
                "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Backend.0.ClassId=309\nLogger.0.Backend.1.ClassId=267\n"
                "[SysSocket]\nsysLog.IPAddress=127.0.0.1\nsysLog.Port=9\n")
    record = os.path.join(d, "keys-read.txt")
    try:
        stop(start(d, env={"RTS_SETTINGS_READ_LOG": record}))
        keys = [tuple(l.split("\t", 1)) for l in open(record).read().splitlines()]
        check(len(keys) > 100, "%d keys read" % len(keys))

        def guarded(section, key):
            return key.strip().upper().startswith("SECURITY") or any(_matches(section, key, *r) for r in rows)

        loose = sorted("[%s] %s" % k for k in keys
                       if not guarded(*k) and not any(_matches(k[0], k[1], *r) for r in open_rows))
        check(not loose, "keys read that are neither guarded (kGuardTable) nor listed in "
              "tests/system/settings_open_keys.txt: %s" % ", ".join(loose))
        # The keys that decide who reaches the device are among those read, and guarded.
        for k in [("CmpBlkDrvUdp", "BindOption"), ("CmpBlkDrvCanClient", "0.NodeId"),
                  ("CmpRouter", "0.MainNet.AddressUpdateInterval"), ("CmpGateway", "InactivityTimeoutMs"),
                  ("CM", "CommCycleInterval")]:
            check(k in keys and guarded(*k), "[%s] %s not read or not guarded" % k)
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    system_harness.main(globals())
