# Shared by the bench scripts that start gateways: the gateway makes its shared-memory objects in
# /dev/shm, so a script runs in a mount namespace of its own with an empty /dev/shm (as the system
# tests do); the host's /dev/shm, and any gateway of the machine's own, never see them, and they
# vanish with the namespace. Needs root (unshare -m).
# bench_private_shm "$@" (first thing in the script, before anything is created or started): runs
# the script again in place (exec, same pid) in that namespace; returns at once when already there.
bench_private_shm() {
    if [ "${BENCH_PRIVATE_SHM:-}" = 1 ]; then
        return 0
    fi
    exec env BENCH_PRIVATE_SHM=1 unshare -m --propagation private \
        /bin/sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec /usr/bin/env bash "$0" "$@"' "$0" "$@"
}
