#!/usr/bin/env bash
# promtool check metrics over the live /metrics of the built service: the exposition parses and
# every name follows Prometheus's conventions.
# Usage: prometheus_metrics_test.sh BINARY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
binary=$1
need_tools promtool curl

port=$(free_port)
admin=$(free_port)
log=$(mktemp)
QIMO_LISTEN_ADDR=127.0.0.1 QIMO_PORT=$port QIMO_ADMIN_ADDR=127.0.0.1:$admin QIMO_ISBN_CACHE_TTL=60 \
    "$binary" >/dev/null 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
wait_for_status "http://127.0.0.1:$admin/readyz" 200 20 || { cat "$log"; fail "the service did not start"; }
# A few answers first, so the labelled series exist too.
for path in /api/goodsTemplate /api/outGetImageByIsbn /nowhere; do
    http_status "http://127.0.0.1:$port$path" >/dev/null
done

metrics=$(curl -sf --max-time 5 "http://127.0.0.1:$admin/metrics")
for name in qimo_http_requests_total qimo_http_drain_seconds qimo_upstream_exchanges_total \
    qimo_proxy_probes_total qimo_log_lines_dropped_total qimo_http_requests_cancelled_total; do
    grep -q "^# TYPE $name " <<<"$metrics" || fail "/metrics has no $name"
done
# promtool prints each problem and exits non-zero on any.
if ! out=$(promtool check metrics <<<"$metrics" 2>&1); then
    echo "$out"
    fail "promtool check metrics"
fi
[ -z "$out" ] || { echo "$out"; fail "promtool check metrics complained"; }
echo "ok: promtool check metrics over $(grep -c '^# TYPE' <<<"$metrics") metric families"
