#!/usr/bin/env bash
# Layer-7 requests per second through the layer-7 server, plain against secure, same run: a second
# gateway process (the ServiceBenchModule) logs in over one UDP channel on the loopback and keeps one
# settings read (group 6) in flight for the given seconds, first on a plain channel, then on a
# TLS-secured one. Prints both rates, their ratio (aim >= 0.8) and the time the secure channel's
# first request took, handshake included. Needs root (unshare -n).
# Usage: bench/l7_requests.sh [build dir] [seconds]
set -euo pipefail
bench_name=l7_requests
. "$(dirname "$0")/service_bench_common.sh"
service_bench_setup "$@"

service_bench_server "[CmpDevice]\nAnonymousAdministration=1\n"
# The node's certificate is made in the background at the first start.
service_bench_wait 60 "$server_pid" "the serving gateway made no certificate" \
    grep -q "CertificateHash=" "$work/server/Gateway.cfg"
service_bench_client "Mode=read\nSecure=0"
plain_lines="$client_lines"
service_bench_client "Mode=read\nSecure=1"
secure_lines="$client_lines"
plain="$(service_bench_rate "$plain_lines" "plain read")"
secure="$(service_bench_rate "$secure_lines" "secure read")"
first="$(printf '%s\n' "$secure_lines" | sed -n 's/first reply after \([0-9.]*\) ms/\1/p')"
plain_first="$(printf '%s\n' "$plain_lines" | sed -n 's/first reply after \([0-9.]*\) ms/\1/p')"
echo "group-6 reads per second, plain channel: $plain"
echo "group-6 reads per second, secure channel: $secure"
echo "ratio secure/plain: $(service_bench_ratio "$secure" "$plain") (aim >= 0.8)"
echo "first request on a secure channel (handshake included): $first ms; on a plain channel: $plain_first ms"
