#!/usr/bin/env bash
# Whether clients that leave give their descriptors back: N goods-template requests through a
# proxy whose connects hang (a blackhole listener on loopback), each client closing right after
# sending, against a service under a low open-file limit. Meanwhile /healthz on the admin port and
# a cheap public request are polled every 50 ms. Reports the service's descriptors (idle, peak, and
# how long after the last hang-up they were back, sampled every 20 ms), how the polls fared, the
# cancelled requests the service counted and whether it ever ran out of descriptors.
#   bench/hangup_flood.sh [requests] [open-file-limit]   (default 1000 512)
source "$(dirname "$0")/common.sh"
count="${1:-$(sized 1000 20)}"
limit="${2:-512}"
need_build qimo-api qimo-simulator
make_work_dir

# The marketplace settings only: every exchange goes to the blackhole proxy first.
start_simulator
export QIMO_PORT QIMO_ADMIN_ADDR
QIMO_PORT="$(free_port)"
admin_port="$(free_port)"
QIMO_ADMIN_ADDR="127.0.0.1:$admin_port"
SERVICE_LOG="$work/service.log" start_service_nofile "$limit"

echo "service: open-file limit $limit (connection cap $(((limit - 128) / 2)) by default); $count requests through a proxy whose connects hang"
"$bench_python" "$root/bench/front_clients.py" hangup "$QIMO_PORT" "$admin_port" "$service_pid" "$count"
echo "'Too many open files' in the service's log: $(log_count 'Too many open files' "$work/service.log");" \
    "'客户端已断开' lines: $(log_count '客户端已断开' "$work/service.log")"
