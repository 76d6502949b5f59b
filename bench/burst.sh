#!/usr/bin/env bash
# Many requests in flight at once against a slow upstream: every one must be answered; prints the
# statuses, the wall time and the service's peak resident memory.
#   bench/burst.sh goods [count] [upstream-delay-ms]   (default 2000 requests, 2000 ms)
#   bench/burst.sh isbn  [count]                       (default 200, through the gateway path)
source "$(dirname "$0")/common.sh"
kind="${1:-goods}"
need_build
if [ "$kind" = goods ]; then
    count="${2:-$(sized 2000 20)}"
    start_simulator --upstream-delay-ms "${3:-$(sized 2000 100)}"
    target="/api/goodsTemplate?token=t&itemId=680012345"
else
    count="${2:-$(sized 200 10)}"
    start_simulator --upstream-delay-ms "${3:-0}"
    target="/api/outGetImageByIsbn?token=t&isbn=9787020002207&proxyType=CALF_ELEPHANT_PROXY&username=$SIMULATOR_GATEWAY_USER&password=$SIMULATOR_GATEWAY_PASSWORD"
fi
export QIMO_PORT
QIMO_PORT="$(free_port)"
start_service
echo "idle service: $(peak_rss_mb "$service_pid") MB peak resident"
"$build/qimo-burst" 127.0.0.1 "$QIMO_PORT" "$target" "$count" || true
echo "service peak resident memory: $(peak_rss_mb "$service_pid") MB"
