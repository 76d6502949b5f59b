#!/usr/bin/env bash
# Whether slow request heads crowd out everyone else: the service runs under a low open-file limit
# (so its connection cap is small) while N connections each send half a request head and then one
# header line every 5 s. Meanwhile a cheap request goes out every 100 ms and a goods-template
# request every 1 s, each on a new connection. Runs until the header limit + 10 s and reports how
# the cheap and goods requests fared, how the slow connections ended, the service's peak
# descriptors and whether it ever ran out of them.
#   bench/slow_clients.sh [connections] [open-file-limit]   (default 1000 512)
# QIMO_HEADER_TIMEOUT (seconds, default 30) is passed to the service, to shorten a run.
source "$(dirname "$0")/common.sh"
count="${1:-$(sized 1000 10)}"
limit="${2:-512}"
header_limit="${QIMO_HEADER_TIMEOUT:-$(sized 30 1)}"
need_build qimo-api qimo-simulator
make_work_dir

start_simulator
export QIMO_PORT QIMO_ADMIN_ADDR QIMO_HEADER_TIMEOUT="$header_limit"
QIMO_PORT="$(free_port)"
QIMO_ADMIN_ADDR="127.0.0.1:$(free_port)"
SERVICE_LOG="$work/service.log" start_service_nofile "$limit"

run_for="$(awk -v h="$header_limit" -v after="$(sized 10 1)" 'BEGIN { print h + after }')"
echo "service: open-file limit $limit (connection cap $(((limit - 128) / 2)) by default), header limit ${header_limit} s;" \
    "$count slow connections, run ${run_for} s"
"$bench_python" "$root/bench/front_clients.py" slow "$QIMO_PORT" "$service_pid" "$count" "$run_for"
echo "service counted: shed $(admin_metric 'qimo_http_connections_closed_total{reason="shed"}')," \
    "header_timeout $(admin_metric 'qimo_http_connections_closed_total{reason="header_timeout"}')," \
    "connections open now $(admin_metric qimo_http_connections)"
echo "'Too many open files' in the service's log: $(log_count 'Too many open files' "$work/service.log")"
