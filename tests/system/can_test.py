#!/usr/bin/python3
"""The CAN stack in the real gateway, started with the shipped configuration in a network namespace
of its own: the callback library's event task runs as a thread of its own and ends with the process.

Usage: can_test.py <binary> <default config> <test name>
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import namespace_gateway as ng  # noqa: E402

LISTING = sys.argv[1:] == ["--list"]
BINARY, DEFAULT_CONFIG, TEST = (None, None, None) if LISTING else (
    os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3])


def thread_names(pid):
    names = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return names
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return names


def test_event_task():
    with open(DEFAULT_CONFIG) as f:
        config = f.read()
    g = ng.Gateway(BINARY, config, prefix="gateway-can-")
    try:
        pid = g.proc.pid
        deadline = time.monotonic() + 5
        while "TiqEventTask" not in thread_names(pid):
            ng.check(time.monotonic() < deadline, "no thread TiqEventTask: %s" % thread_names(pid), g.lines())
            time.sleep(0.01)
        g.proc.send_signal(signal.SIGTERM)
        start = time.monotonic()
        while "TiqEventTask" in thread_names(pid) and g.proc.poll() is None:
            time.sleep(0.005)
        gone = time.monotonic() - start
        # The exit sequence stops the task with a 1 s bound; the steps before it take their own
        # time on a loaded machine.
        ng.check(gone <= 3.0, "TiqEventTask still there %.3f s after SIGTERM" % gone, g.lines())
        status = g.stop()
        ng.check(status == 0, "exit status %d" % status, g.lines())
    finally:
        g.close()


def test_socketcan_without_can_family():
    """Without the CAN socket family the driver logs why can0 is missing and the gateway runs on."""
    with open(DEFAULT_CONFIG) as f:
        config = f.read()
    config += "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\nCmpSocketCanDrv.Filter=0xFFFFFFFF\n"
    g = ng.Gateway(BINARY, config, prefix="gateway-can-")
    try:
        for text in ("ERROR: openSocket: Opening socket for reading (can0) failed: "
                     "Address family not supported by protocol",
                     "ERROR: Socket_CanMiniDriver_Setup: interface can0 is not available"):
            g.wait_for(text, 5)
        ng.check(g.count("openSocket: Opening socket for reading (can1)") == 0, "can1 probed", g.lines())
        time.sleep(0.2)
        ng.check(g.proc.poll() is None, "gateway ended", g.lines())
        status = g.stop()
        ng.check(status == 0, "exit status %d" % status, g.lines())
    finally:
        g.close()


CAN_CLIENT_LOG = "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0xFFFFFFFF\n" \
    "CmpBlkDrvCanClient.Filter=0xFFFFFFFF\n"


def test_can_client_without_can_net():
    """A channel whose net cannot be opened is logged once and the gateway runs on."""
    with open(DEFAULT_CONFIG) as f:
        config = f.read()
    config += CAN_CLIENT_LOG + "[CmpBlkDrvCanClient]\nNumChannels=1\n0.NodeId=5\n"
    g = ng.Gateway(BINARY, config, prefix="gateway-can-")
    try:
        text = ("BlockDriverCanClient Instance <instance>0</instance>: "
                "Could not open CAN interface on NetID <netid>0</netid>!")
        g.wait_for(text, 5)
        time.sleep(0.5)
        ng.check(g.count(text) == 1, "open failure logged %d times" % g.count(text), g.lines())
        ng.check(g.proc.poll() is None, "gateway ended", g.lines())
        status = g.stop()
        ng.check(status == 0, "exit status %d" % status, g.lines())
    finally:
        g.close()


def test_can_client_wrong_server_id():
    """A server id equal to the node id stops the start-up: safe mode, which shuts down with 0."""
    with open(DEFAULT_CONFIG) as f:
        config = f.read()
    config += CAN_CLIENT_LOG + "[CmpBlkDrvCanClient]\nNumChannels=1\n0.NodeId=5\n0.ServerId=5\n"
    g = ng.Gateway(BINARY, config, prefix="gateway-can-")
    try:
        try:
            status = g.proc.wait(timeout=20)
        except Exception:
            status = g.stop()
        lines = g.lines()
        ng.check(any("BlockDriverCanClient Instance <instance>0</instance>: Wrong ServerID" in l for l in lines),
                 "no Wrong ServerID line", lines)
        ng.check(any("Switch to safe mode!" in l for l in lines), "no safe mode", lines)
        ng.check(status == 0, "exit status %d" % status, lines)
    finally:
        g.close()


if not LISTING:
    ng.enter_namespace("CAN_TEST_IN_NAMESPACE")
ng.main(globals(), TEST)
