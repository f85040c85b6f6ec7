# Shared by the bench scripts: what a script starts it ends by pid (never by name: a user's own
# gateway may run on the same machine), and what it creates (network namespaces, folders) it
# removes, on every way out: normal end, a failed command, an interrupt or a termination.
# Source it first, then register with bench_track_pid, bench_track_ns and bench_track_dir.

bench_pids=()
bench_namespaces=()
bench_dirs=()

bench_track_pid() { bench_pids+=("$1"); }
bench_track_ns() { bench_namespaces+=("$1"); }
bench_track_dir() { bench_dirs+=("$1"); }

# bench_stop_pid <pid>: ends one process the script started: SIGTERM, then SIGKILL after 10 s.
bench_stop_pid() {
    local pid="$1" i
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
    local status=$? pid ns dir
    trap - EXIT INT TERM HUP
    for pid in "${bench_pids[@]}"; do bench_stop_pid "$pid"; done
    for ns in "${bench_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    for dir in "${bench_dirs[@]}"; do rm -rf -- "$dir"; done
    exit "$status"
}

trap bench_cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
