# Shared by bench/l7_requests.sh, bench/device_requests.sh and bench/channel_echo.sh: a serving
# gateway and client gateways running the ServiceBenchModule, in a network namespace of their own
# (loopback only) and a mount namespace with a /dev/shm of their own. Needs root (unshare -n -m). The caller sets bench_name and calls
# service_bench_setup "$@" first; every gateway started here is ended by its pid and the work folder
# is removed on every way out (bench/bench_cleanup.sh).

service_bench_setup() {
    if [ "${SERVICE_BENCH_NS:-}" != 1 ]; then
        # unshare runs the script again in place (same pid), in a network namespace of its own,
        # and in a mount namespace of its own with an empty /dev/shm (bench/private_shm.sh).
        exec env SERVICE_BENCH_NS=1 BENCH_PRIVATE_SHM=1 unshare -n -m --propagation private \
            /bin/sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec /usr/bin/env bash "$0" "$@"' "$0" "$@"
    fi
    here="$(cd "$(dirname "$0")/.." && pwd)"
    . "$here/bench/bench_cleanup.sh"
    build="$(realpath "${1:-$here/build}")"
    seconds="${2:-5}"
    if [ ! -x "$build/pelmoracontrol" ] || [ ! -f "$build/modules/libServiceBenchModule.so" ]; then
        echo "$bench_name: build pelmoracontrol and ServiceBenchModule in $build first (-DRTS_BENCH=ON)" >&2
        exit 1
    fi
    work="$(mktemp -d /tmp/service-bench-XXXXXX)"
    bench_track_dir "$work"
    server_pid=""
    ip link set lo up
}

# service_bench_wait <seconds> <pid> <what> <command...>: waits until the command succeeds; fails
# the bench when the process ends first or the time is up. Every wait of the scripts is bounded.
service_bench_wait() {
    local limit=$(( SECONDS + $1 )) pid="$2" what="$3"
    shift 3
    until "$@"; do
        if [ $SECONDS -gt $limit ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "$bench_name: $what" >&2
            exit 1
        fi
        sleep 0.2
    done
}

# service_bench_wait_end <seconds> <pid> <what>: waits for a process the script started to end and
# returns its exit status; when it is still running after the given time the bench fails (the
# process is ended with the others on the way out).
service_bench_wait_end() {
    local limit=$(( SECONDS + $1 )) pid="$2" what="$3"
    while kill -0 "$pid" 2>/dev/null; do
        if [ $SECONDS -gt $limit ]; then
            echo "$bench_name: $what did not end in $1 s" >&2
            exit 1
        fi
        sleep 0.2
    done
    wait "$pid"
}

# service_bench_server <extra config>: (re)starts the serving gateway (node 0001 on UDP port index 0)
# and waits for its ready line.
service_bench_server() {
    if [ -n "$server_pid" ]; then
        bench_stop_pid "$server_pid"
    fi
    rm -rf "$work/server"
    mkdir -p "$work/server"
    printf ';linux\n[SysMem]\nLinux.Memlock=0\n[SysFile]\nFilePath=%s\n[Probe]\nGreeting=hello there\n%b' \
        "$work/server" "$1" > "$work/server/Gateway.cfg"
    (cd "$work/server" && LD_LIBRARY_PATH="$build/modules" exec "$build/pelmoracontrol" > out.txt 2>&1) &
    server_pid=$!
    bench_track_pid "$server_pid"
    service_bench_wait 60 "$server_pid" "the serving gateway did not get ready" \
        grep -qs "Pelmora Control ready" "$work/server/out.txt"
}

# service_bench_client <module settings>: runs a client gateway until the module reports and puts
# its lines into client_lines. It runs in the script's own shell (not in a command substitution), so
# that an interrupt or a termination reaches the trap at once. No report in time: the bench fails
# (its gateways are ended and its folder removed).
service_bench_client() {
    rm -rf "$work/client"
    mkdir -p "$work/client"
    printf ';linux\n[ComponentManager]\nComponent.1=ServiceBenchModule\n[ServiceBenchModule]\nPeer=0001\nSeconds=%s\n%b\n[CmpBlkDrvUdp]\nDefaultPortIndex=1\n[SysMem]\nLinux.Memlock=0\n[SysFile]\nFilePath=%s\n' \
        "$seconds" "$1" "$work/client" > "$work/client/Gateway.cfg"
    (cd "$work/client" && LD_LIBRARY_PATH="$build/modules" exec "$build/pelmoracontrol" > out.txt 2>&1) &
    local pid=$! deadline=$((SECONDS + 3 * seconds + 60))
    bench_track_pid "$pid"
    until grep -q "ServiceBenchModule: done\|ServiceBenchModule: set-up failed" "$work/client/out.txt" 2>/dev/null; do
        if [ $SECONDS -gt $deadline ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "$bench_name: no result" >&2
            grep "ServiceBenchModule" "$work/client/out.txt" >&2 || true
            echo "--- end of the client's output" >&2
            tail -n 30 "$work/client/out.txt" >&2 || true
            echo "--- end of the serving gateway's output" >&2
            tail -n 30 "$work/server/out.txt" >&2 || true
            exit 1
        fi
        sleep 0.2
    done
    bench_stop_pid "$pid"
    client_lines="$(sed -n 's/.*ServiceBenchModule: //p' "$work/client/out.txt")"
    if grep -q "ServiceBenchModule: set-up failed\|ServiceBenchModule: channel .* error" "$work/client/out.txt"; then
        echo "$bench_name: the client's set-up or channel failed" >&2
        printf '%s\n' "$client_lines" >&2
        exit 1
    fi
}

# service_bench_rate <lines> <pattern>: the "N per second" figure of the line holding the pattern.
service_bench_rate() {
    printf '%s\n' "$1" | grep "$2" | sed -n 's/.*: \([0-9.]*\) per second/\1/p' | head -1
}

service_bench_ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}
