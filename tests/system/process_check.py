"""What a system test checks on every gateway process it started, once the process has ended and
before its folder goes: no sanitizer report in its output and no death by a signal the test did not
send. The exit status alone cannot tell: the runtime's exception handler catches the abort a
sanitizer raises after its report, and the process may run on and end with 0.
"""
import signal

# Texts that begin a report of the address, leak, undefined-behaviour or thread sanitizer, searched
# anywhere in a line: a report written to stderr may land in the middle of a log line.
MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "ERROR: UndefinedBehaviorSanitizer",
         "ERROR: ThreadSanitizer", "ERROR: MemorySanitizer", "WARNING: ThreadSanitizer", ": runtime error: ")
BEFORE = 20    # lines shown before the first report
SHOWN = 600    # lines shown at most
TAIL = 60      # lines shown of an output without a report


def report_lines(lines):
    """The lines that begin a sanitizer report."""
    return [line for line in lines if any(mark in line for mark in MARKS)]


def excerpt(lines, first):
    shown = lines[first:first + SHOWN]
    head = "--- output%s ---" % (" from line %d" % (first + 1) if first > 0 else "")
    rest = ["[... the rest left out]"] if first + SHOWN < len(lines) else []
    return "\n".join([head] + shown + rest)


def fault(lines, status, sent=()):
    """What is wrong with a process that wrote these lines and ended with status (a returncode of
    subprocess: negative for a signal; None when it was not waited for), or None. sent holds the
    signals the test sent it on purpose (SIGKILL after a stop that took too long, say). The text
    shows the output from shortly before the first report, or its last lines."""
    reports = report_lines(lines)
    if reports:
        first = max(0, lines.index(reports[0]) - BEFORE)
        return "sanitizer report in the gateway's output: %s\n%s" % (reports[0], excerpt(lines, first))
    if status is not None and status < 0 and -status not in sent:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = "signal %d" % -status
        return "the gateway died of signal %d (%s)\n%s" % (-status, name, excerpt(lines, max(0, len(lines) - TAIL)))
    return None


def check_ended(lines, status, sent=(), where=""):
    """Raises AssertionError with the fault and the output when the ended process shows one."""
    found = fault(lines, status, sent)
    if found:
        raise AssertionError((where + ": " if where else "") + found)


def read_lines(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []
