#!/usr/bin/env bash
# Whole-process timing of the gateway with the shipped default configuration: start to the
# "ready" log line, and SIGTERM to process exit. Prints the median of several runs next to the
# start of a trivial process (/bin/true) measured the same way, as the baseline.
# Every gateway is ended by its pid, and the runs' folders are removed on every way out.
# Usage: bench/startup.sh [path to pelmoracontrol] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/private_shm.sh"
bench_private_shm "$@"
. "$here/bench/bench_cleanup.sh"
binary="$(realpath "${1:-$here/build/rel/pelmoracontrol}")"
runs="${2:-10}"
work="$(mktemp -d /tmp/startup-bench-XXXXXX)"
bench_track_dir "$work"
# A child of this shell (not in its place), so that the trap still removes the folder.
/usr/bin/python3 - "$binary" "$runs" "$here/config/Gateway.cfg" "$work" <<'PY' &
import datetime, os, re, shutil, signal, statistics, subprocess, sys, tempfile, time

binary, runs, config, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

def one_run():
    d = tempfile.mkdtemp(prefix="gateway-bench-", dir=work)
    shutil.copy(config, os.path.join(d, "Gateway.cfg"))
    wall0 = time.time()
    t0 = time.monotonic()
    p = subprocess.Popen([binary], cwd=d, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        ready = None
        logged = None
        for line in p.stdout:
            if "Pelmora Control ready" in line:
                ready = time.monotonic() - t0
                # The console shows log entries a few per cycle; the entry's own time stamp tells
                # when the manager was ready.
                m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z", line)
                if m:
                    stamp = datetime.datetime.fromisoformat(m.group(1)).replace(tzinfo=datetime.timezone.utc)
                    logged = stamp.timestamp() - wall0
                break
        if ready is None:
            raise SystemExit("no ready line")
        t1 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        for _ in p.stdout:
            pass
        p.wait()
        stopped = time.monotonic() - t1
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        shutil.rmtree(d, ignore_errors=True)
    return ready, stopped, logged

def baseline():
    t0 = time.monotonic()
    subprocess.run(["/bin/true"])
    return time.monotonic() - t0

results = [one_run() for _ in range(runs)]
base = statistics.median(baseline() for _ in range(runs))
ready = statistics.median(r for r, _, _ in results)
stop = statistics.median(s for _, s, _ in results)
print("start to ready line on the console: %7.1f ms (median of %d, max %.1f ms)" % (ready * 1000, runs, max(r for r, _, _ in results) * 1000))
stamps = [l for _, _, l in results if l is not None]
if stamps:
    print("start to ready log entry (its time stamp): %7.1f ms (median)" % (statistics.median(stamps) * 1000))
print("SIGTERM to exit:  %7.1f ms (median of %d, max %.1f ms)" % (stop * 1000, runs, max(s for _, s, _ in results) * 1000))
print("baseline /bin/true: %5.1f ms; ready/baseline ratio %.1f" % (base * 1000, ready / base))
PY
measure_pid=$!
bench_track_pid "$measure_pid"
wait "$measure_pid"
