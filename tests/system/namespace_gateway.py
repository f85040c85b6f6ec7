"""The running gateway for system tests that talk to it over the network: the script re-runs itself
in a network namespace of its own (loopback, plus whatever its set-up command adds), and Gateway
starts the binary in a fresh directory with a configuration text, waits for its ready line, and
stops it with SIGTERM.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

READY = "Pelmora Control ready"
SKIP = 77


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


class Gateway:
    """One gateway process in a temporary directory holding its Gateway.cfg and its output."""

    def __init__(self, binary, config, prefix="gateway-", env=None):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.cfg = os.path.join(self.dir, "Gateway.cfg")
        with open(self.cfg, "w") as f:
            f.write(config.replace("$DIR$", self.dir))
        self.out = os.path.join(self.dir, "out.txt")
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen([binary], cwd=self.dir, stdout=out, stderr=subprocess.STDOUT,
                                         env=env)
        self.wait_for(READY, 20)

    def lines(self):
        with open(self.out, errors="replace") as f:
            return f.read().splitlines()

    def config(self):
        with open(self.cfg) as f:
            return f.read()

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            if any(text in line for line in lines):
                return lines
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
            self.proc.kill()
            self.proc.wait()
            return -9

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
