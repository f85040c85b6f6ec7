#!/usr/bin/python3
"""The check every system test makes on a gateway it started (process_check.py): sample outputs of
each sanitizer; stand-in processes started through the fixtures the tests use (a network gateway of
namespace_gateway.py, a gateway of system_harness.py) that print a report line after their ready line
and end with 0, or die of a signal; and the real gateway whose output holds a report line (its
configuration file's name, which it logs). Each must fail the fixture's end; clean ones pass. The
tests run in a network namespace of their own; they skip (exit 77) without unshare or ip.

Usage: process_check_test.py <binary> <test name>
"""
import os
import shutil
import signal
import sys
import tempfile

LISTING = sys.argv[1:] == ["--list"]
BINARY, TEST = (None, None) if LISTING else (os.path.abspath(sys.argv[1]), sys.argv[2])

import namespace_gateway as gw  # noqa: E402
import process_check  # noqa: E402
import system_harness  # noqa: E402

check = gw.check
READY = "Pelmora Control ready"
LOG = ["12:00:01 INFO: CM: " + READY, "12:00:02 INFO: PlcStart: Shutdown complete"]
ASAN = ["=================================================================",
        "==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x55 bp 0x7f sp 0x7f",
        "READ of size 4 at 0x6020 thread T3", "    #0 0x55 in Echo DevService.cpp:410",
        "12:00:03 ERROR: runtime received SIGABRT - system may be in an inconsistent state"]


def test_sample_outputs():
    cases = [
        ("clean, exit 0", LOG, 0, (), None),
        ("clean, not waited for", LOG, None, (), None),
        ("address sanitizer, then the caught abort and exit 0", LOG + ASAN, 0, (), "heap-use-after-free"),
        ("leak sanitizer", LOG + ["==12==ERROR: LeakSanitizer: detected memory leaks"], 23, (), "LeakSanitizer"),
        ("undefined behaviour", LOG + ["Components/X/Y.cpp:12:5: runtime error: signed integer overflow"], 0, (),
         "signed integer overflow"),
        ("thread sanitizer", ["WARNING: ThreadSanitizer: data race (pid=5)"] + LOG, 66, (), "data race"),
        ("report in the middle of a log line", ["12:00:01 INFO: cut short==99==ERROR: AddressSanitizer: SEGV"], 0, (),
         "SEGV"),
        ("died of a signal", LOG, -signal.SIGSEGV, (), "signal 11"),
        ("killed by the test on purpose", LOG, -signal.SIGKILL, (signal.SIGKILL,), None),
        ("killed by someone else", LOG, -signal.SIGKILL, (), "signal 9"),
    ]
    for what, lines, status, sent, expected in cases:
        found = process_check.fault(lines, status, sent)
        if expected is None:
            check(found is None, "%s: %r" % (what, found))
        else:
            check(found is not None and expected in found and "--- output" in found, "%s: %r" % (what, found))
    # a long output is shown from shortly before the report, and only so far
    lines = ["line %d" % i for i in range(5000)] + ASAN[1:2] + ["after %d" % i for i in range(5000)]
    found = process_check.fault(lines, 0)
    check("line 4980\n" in found and "line 4979\n" not in found and "after 4999" not in found, found[:300])


def stand_in(d, body):
    """An executable that plays the gateway: prints the ready line, then does body (Python), and ends
    with 0 on SIGTERM."""
    path = os.path.join(d, "stand-in")
    with open(path, "w") as f:
        f.write("#!/usr/bin/python3\nimport os, signal, sys, time\n"
                "signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\n"
                "print(%r, flush=True)\n%s\nwhile True:\n    time.sleep(1)\n" % ("INFO: CM: " + READY, body))
    os.chmod(path, 0o755)
    return path


REPORT = "sys.stderr.write('==%d==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\\n' % os.getpid())"
SEGV = "signal.signal(signal.SIGSEGV, signal.SIG_DFL)\nos.kill(os.getpid(), signal.SIGSEGV)"
STAND_INS = [("clean", "", None), ("report line, then exit 0 on SIGTERM", REPORT, "heap-use-after-free"),
             ("died of SIGSEGV", SEGV, "signal 11")]


def fails_with(expected, run):
    """Runs run(); checks that it raised an AssertionError naming expected (None: that it did not)."""
    try:
        run()
    except AssertionError as e:
        text = str(e)
        check(expected is not None and expected in text and
              ("sanitizer report in the gateway's output" in text or "died of signal" in text),
              "unexpected failure: %s" % text)
        return
    check(expected is None, "no failure, though the output or end shows %r" % expected)


def test_network_gateway_fixture_fails_on_a_report_or_a_signal():
    gw.enter_namespace("PROCESS_CHECK_TEST_NS")
    d = tempfile.mkdtemp(prefix="process-check-")
    try:
        for what, body, expected in STAND_INS:
            def run():
                g = gw.Gateway(stand_in(d, body), "", prefix="process-check-gw-")
                if expected == "signal 11":
                    g.proc.wait(timeout=20)
                elif expected is not None:
                    g.wait_for(expected, 20)  # written before the stop
                g.close()
            fails_with(expected, run)
    finally:
        shutil.rmtree(d)


def test_harness_gateway_fails_on_a_report_or_a_signal():
    gw.enter_namespace("PROCESS_CHECK_TEST_NS")
    d = tempfile.mkdtemp(prefix="process-check-")
    try:
        for what, body, expected in STAND_INS:
            binary = stand_in(d, body)

            def harness_gateway():
                g = system_harness.Gateway(binary, d)
                check(g.wait_for(READY), "ready line", g)
                if expected == "signal 11":
                    g.drain()
                elif expected is not None:
                    check(g.wait_for(expected), "report line", g)
                g.kill()
            fails_with(expected, harness_gateway)
            fails_with(expected, lambda: system_harness.run_until_ready(binary, d, settle=0.5))
    finally:
        shutil.rmtree(d)


def test_real_gateway_whose_output_holds_a_report_line_fails():
    gw.enter_namespace("PROCESS_CHECK_TEST_NS")
    d = tempfile.mkdtemp(prefix="process-check-")
    try:
        name = "==1==ERROR: AddressSanitizer: planted.cfg"
        with open(os.path.join(d, name), "w") as f:
            f.write(";linux\n[SysMem]\nLinux.Memlock=0\n")
        fails_with("planted.cfg", lambda: system_harness.run_until_ready(BINARY, d, args=[name]))
        os.rename(os.path.join(d, name), os.path.join(d, "plain.cfg"))
        fails_with(None, lambda: system_harness.run_until_ready(BINARY, d, args=["plain.cfg"]))
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    gw.main(globals(), TEST if not LISTING else None)
