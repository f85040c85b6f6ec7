"""The running gateway for system tests that talk to it over the network: the script re-runs itself
in a network namespace of its own (loopback, plus whatever its set-up command adds), and Gateway
starts the binary in a fresh directory with a configuration text, waits for its ready line, and
stops it with SIGTERM; close() checks its output before the directory goes (process_check.py): a
sanitizer report in it, or a death by a signal the test did not send, fails the test with that
output. main() is the command line of such a script. Scripts that make named
namespaces of their own (ip netns) use ip() and in_ns().
"""
import ctypes
import importlib.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import process_check
from keep_scheduling import command

READY = "Pelmora Control ready"
SKIP = 77
CLONE_NEWNET = 0x40000000
LIBC = ctypes.CDLL(None, use_errno=True)


def peer(name):
    """The peer module tests/peers/<name>.py."""
    spec = importlib.util.spec_from_file_location(
        name, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check(condition, message, lines=None):
    if not condition:
        if lines is not None:
            message += "\n--- output ---\n" + "\n".join(lines[-80:])
        raise AssertionError(message)


def enter_namespace(flag, setup="ip link set lo up"):
    """Re-runs this script in a new network namespace after the shell command setup; the
    environment variable flag marks the run inside, which returns at once. Exits with the inner
    run's status, or 77 when unshare or ip is missing."""
    if os.environ.get(flag) == "1":
        return
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        print("skipped: unshare or ip missing")
        sys.exit(SKIP)
    env = dict(os.environ)
    env[flag] = "1"
    cmd = ["unshare", "-n", "sh", "-c", setup + ' && exec "$0" "$@"', sys.executable] + sys.argv
    try:
        sys.exit(subprocess.call(cmd, env=env))
    except OSError:
        sys.exit(SKIP)


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def in_ns(ns, make):
    """Calls make() with the calling thread inside the named namespace ns; sockets keep their namespace."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if LIBC.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            return make()
        finally:
            LIBC.setns(own, CLONE_NEWNET)
    finally:
        os.close(own)
        os.close(target)


class Gateway:
    """One gateway process in a temporary directory holding its Gateway.cfg and its output (in the
    named namespace netns when given)."""

    def __init__(self, binary, config, prefix="gateway-", env=None, netns=None):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.cfg = os.path.join(self.dir, "Gateway.cfg")
        with open(self.cfg, "w") as f:
            f.write(config.replace("$DIR$", self.dir))
        self.out = os.path.join(self.dir, "out.txt")
        self.sent = set()  # signals the test sent on purpose
        with open(self.out, "w") as out:
            wrap = ["ip", "netns", "exec", netns] if netns else []
            self.proc = subprocess.Popen(wrap + command(binary), cwd=self.dir, stdout=out, stderr=subprocess.STDOUT,
                                         env=env)
        try:
            self.wait_for(READY, 20)
        except BaseException:
            self.kill()  # a gateway that never came up is not left running behind the failed test
            raise

    def lines(self):
        with open(self.out, errors="replace") as f:
            return f.read().splitlines()

    def count(self, text):
        return sum(1 for line in self.lines() if text in line)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def config(self):
        with open(self.cfg) as f:
            return f.read()

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            if any(text in line for line in lines):
                return lines
            if self.proc.poll() is not None:
                process_check.check_ended(lines, self.proc.returncode, self.sent, "gateway in " + self.dir)
            check(self.proc.poll() is None, "gateway ended early", lines)
            check(time.monotonic() < deadline, "no line %r" % text, lines)
            time.sleep(0.02)

    def stop(self):
        """SIGTERM, then the exit status (-9 when it had to be killed)."""
        if self.proc.poll() is not None:
            return self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.kill()
            return -9

    def kill(self):
        """SIGKILL, sent on purpose: the death it brings is no fault of the gateway."""
        if self.proc.poll() is None:
            self.sent.add(signal.SIGKILL)
            self.proc.kill()
            self.proc.wait()

    def close(self):
        """Stops the gateway, checks its output and removes its directory."""
        self.stop()
        lines = self.lines()
        shutil.rmtree(self.dir, ignore_errors=True)
        process_check.check_ended(lines, self.proc.returncode, self.sent, "gateway in " + self.dir)


def silent_connections(stop, made, pause, port=1217):
    """Until the event stop is set: a connection to the gateway's port every pause seconds, each from a
    fresh 127.1.x.y address, sending nothing; the last 300 are held open. made[0] counts those made."""
    held, i = [], 0
    while not stop.is_set():
        i += 1
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind(("127.1.%d.%d" % (i // 250 % 250, 1 + i % 250), 0))
            s.connect_ex(("127.0.0.1", port))
            made[0] += 1
        except OSError:
            pass
        held.append(s)
        if len(held) > 300:
            held.pop(0).close()
        time.sleep(pause)
    for s in held:
        s.close()


def run_with(gateway, fn, settle=0.3):
    """Calls fn(gateway) once the drivers have had settle seconds to bind their sockets in the first
    cycles, and closes the gateway afterwards."""
    try:
        time.sleep(settle)
        fn(gateway)
    finally:
        gateway.close()


def main(namespace, test):
    """The command line of a script whose tests are its functions test_<name>: "--list" prints the
    names, one per line; otherwise runs test_<test> (exit code 2 when there is no such test)."""
    if sys.argv[1:] == ["--list"]:
        print("\n".join(sorted(n[len("test_"):] for n in list(namespace) if n.startswith("test_"))))
        sys.exit(0)
    fn = namespace.get("test_" + test)
    if fn is None:
        print("unknown test %s" % test)
        sys.exit(2)
    fn()
    print("ok")
