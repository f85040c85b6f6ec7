"""The command line that starts a project binary in a system test: behind the launcher built with
the tests (its path in RTS_KEEP_SCHEDULING, set by CTest), so that the binary's calls that would
change thread scheduling fail with EPERM and no test gives real-time or idle classes to threads of
this machine. Wrappers that only enter a namespace (ip netns exec NS) go before the launcher.
"""
import os

VARIABLE = "RTS_KEEP_SCHEDULING"


def command(binary, *args):
    """[launcher, binary, args...]; raises when the launcher's path is not set (run through CTest)."""
    launcher = os.environ.get(VARIABLE)
    if not launcher:
        raise RuntimeError("%s is not set: run the test through CTest, or set it to the path of the "
                           "keep_scheduling_exec program of the build" % VARIABLE)
    return [launcher, binary, *args]
