#!/usr/bin/env bash
# The front's churn for minutes: a small connection cap and clients doing everything a client can
# do at random (plain, kept-alive and left idle, slow or unfinished heads, pipelined, abandoned,
# reset, silent, never reading). Samples the service's resident memory as it goes; afterwards the
# connection count must be back to 0 and a fresh client answered.
#   bench/front_churn.sh [seconds] [cap] [clients]   (default 600 16 48)
source "$(dirname "$0")/common.sh"
seconds="${1:-$(sized 600 2)}"
cap="${2:-$(sized 16 4)}"
clients="${3:-$(sized 48 4)}"
need_build qimo-api qimo-simulator qimo-front-churn
start_simulator --upstream-delay-ms 300
export QIMO_PORT QIMO_ADMIN_ADDR QIMO_MAX_CONNECTIONS="$cap" QIMO_HEADER_TIMEOUT=2 QIMO_IDLE_TIMEOUT=1
QIMO_PORT="$(free_port)"
QIMO_ADMIN_ADDR="127.0.0.1:$(free_port)"
start_service
echo "service: cap $cap, head limit 2 s, idle limit 1 s; $clients clients for ${seconds} s"

"$build/qimo-front-churn" "$QIMO_PORT" "$clients" "$seconds" \
    "/api/goodsTemplate?token=t" "/api/goodsTemplate?token=t&itemId=680012345" &
churn=$!
started_pids+=("$churn")
start_rss="$(rss_kb "$service_pid")"
echo "resident at start: $start_rss kB"
elapsed=0
while kill -0 "$churn" 2>/dev/null; do
    sleep 1
    elapsed=$((elapsed + 1))
    if [ $((elapsed % 60)) -eq 0 ]; then
        echo "after ${elapsed} s: resident $(rss_kb "$service_pid") kB, open $(admin_metric qimo_http_connections)," \
            "shed $(admin_metric 'qimo_http_connections_closed_total{reason="shed"}')"
    fi
done
wait "$churn" || true
forget_started "$churn"

for _ in $(seq 100); do
    [ "$(admin_metric qimo_http_connections)" = 0 ] && break
    sleep 0.1
done
echo "afterwards: open $(admin_metric qimo_http_connections), paused $(admin_metric qimo_http_accept_paused)," \
    "resident $(rss_kb "$service_pid") kB (peak $(peak_rss_mb "$service_pid") MB)"
echo "closed early: shed $(admin_metric 'qimo_http_connections_closed_total{reason="shed"}')," \
    "header_timeout $(admin_metric 'qimo_http_connections_closed_total{reason="header_timeout"}')," \
    "idle_timeout $(admin_metric 'qimo_http_connections_closed_total{reason="idle_timeout"}')"
fresh="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$QIMO_PORT/api/goodsTemplate?token=t&itemId=680012345")"
echo "a fresh request afterwards: HTTP $fresh"
