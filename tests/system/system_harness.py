"""What every system test script shares: the command line, the checks, a running gateway whose
output is collected, and the start-to-ready-to-SIGTERM run. A gateway that has ended is checked
(process_check.py): a sanitizer report in its output, or a death by a signal the test did not send,
fails the test with that output.

Every script ends with system_harness.main(globals()). Its command line is either
    <script> --list
which prints the names of its test functions (test_<name>), one per line, so that CTest learns
every test from the script itself, or
    <script> <binary> <module dir> <default config> <test name>
which sets BINARY, MODULE_DIR and DEFAULT_CONFIG in the script and runs test_<name>.
"""
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import process_check
from keep_scheduling import command

READY = "Pelmora Control ready"
EXIT_LINES = ["INFO: PlcStart: Exit requested. Shutting down.", "INFO: PlcStart: Shutdown complete"]
START_TIMEOUT = 20.0


def test_names(namespace):
    return sorted(name[len("test_"):] for name, value in namespace.items()
                  if name.startswith("test_") and callable(value))


def main(namespace):
    args = sys.argv[1:]
    if args == ["--list"]:
        print("\n".join(test_names(namespace)))
        return
    if len(args) != 4:
        sys.exit("usage: %s --list | <binary> <module dir> <default config> <test name>" % sys.argv[0])
    namespace["BINARY"] = os.path.abspath(args[0])
    namespace["MODULE_DIR"] = os.path.abspath(args[1])
    namespace["DEFAULT_CONFIG"] = os.path.abspath(args[2])
    test = namespace.get("test_" + args[3])
    if not callable(test):
        sys.exit("no test %r; the script has: %s" % (args[3], ", ".join(test_names(namespace))))
    test()
    print("ok", args[3])


def check(condition, message, output=None):
    """Raises with the message and, when given, the output: a Gateway or a list of lines."""
    if not condition:
        if isinstance(output, Gateway):
            output = output.lines
        if output is not None:
            message += "\n--- output ---\n" + "\n".join(output)
        raise AssertionError(message)


class Gateway:
    """One running gateway process whose output is collected line by line."""

    def __init__(self, binary, workdir, args=(), env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(command(binary, *args), cwd=workdir, env=full_env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self.lines = []
        self.sent = set()  # signals the test sent on purpose
        self.checked = False
        self.queue = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait_for(self, text, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        if any(text in l for l in self.lines):
            return True
        while time.monotonic() < deadline:
            try:
                line = self.queue.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                return False
            self.lines.append(line)
            if text in line:
                return True
        return False

    def drain(self, timeout=START_TIMEOUT):
        """Waits for the process to end, collects the rest of its output and checks it; returns its
        status."""
        status = self.proc.wait(timeout=timeout)
        self._collect(timeout)
        self.check_ended()
        return status

    def _collect(self, timeout):
        self.reader.join(timeout)
        while True:
            try:
                line = self.queue.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.lines.append(line)

    def check_ended(self):
        """Once the process has ended (checked once): raises with its output when that holds a
        sanitizer report or the process died of a signal the test did not send."""
        if self.checked or self.proc.returncode is None:
            return
        self.checked = True
        process_check.check_ended(self.lines, self.proc.returncode, self.sent, "gateway")

    def text(self):
        return "\n".join(self.lines)

    def kill(self):
        """Ends the process if it still runs, then checks its output as drain() does."""
        if self.proc.poll() is None:
            self.sent.add(signal.SIGKILL)
            self.proc.kill()
            self.proc.wait()
        if not self.checked:
            self._collect(START_TIMEOUT)
            self.check_ended()


def run_until_ready(binary, d, args=(), env=None, prefix=(), while_running=None, settle=0.2):
    """Starts the gateway in d (behind the prefix command, if any), waits for the ready line and
    settle seconds more (some communication cycles), calls while_running(pid) if given, stops it
    with SIGTERM and checks that it exits with 0. Returns its output lines and what while_running
    returned."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    out_dir = tempfile.mkdtemp(prefix="gateway-out-")
    out_name = os.path.join(out_dir, "out.txt")

    def lines():
        with open(out_name, errors="replace") as f:
            return f.read().splitlines()

    with open(out_name, "w") as out:
        proc = subprocess.Popen([*prefix, *command(binary, *args)], cwd=d, env=full_env, stdout=out,
                                stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + START_TIMEOUT
        while not any(READY in l for l in lines()):
            if proc.poll() is not None:
                process_check.check_ended(lines(), proc.returncode, where="gateway")
            check(proc.poll() is None, "gateway ended early", lines())
            check(time.monotonic() < deadline, "no ready line", lines())
            time.sleep(0.02)
        time.sleep(settle)
        result = while_running(proc.pid) if while_running else None
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=START_TIMEOUT)
        process_check.check_ended(lines(), status, where="gateway")
        check(status == 0, "exit status %d" % status, lines())
        return lines(), result
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(out_dir)
