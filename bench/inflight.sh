#!/usr/bin/env bash
# What many requests in flight cost the service: goods-template requests all sent at once against
# an upstream that answers after a delay, under an open-file limit. While they are in flight the
# service's descriptors and threads are sampled from /proc; at the end it prints how they were
# answered, the peaks, descriptors per request in flight, the peak resident memory, and how many
# connections the cap closed for room.
#   bench/inflight.sh [count] [upstream-delay-ms] [open-file-limit]   (default 2000 3000 20000)
# QIMO_BENCH_BUILD=DIR runs the binaries of another build (to compare two builds side by side).
source "$(dirname "$0")/common.sh"
count="${1:-$(sized 2000 20)}"
delay="${2:-$(sized 3000 100)}"
limit="${3:-$(sized 20000 1024)}"
need_build
# The limit applies to everything started from here: the service, the simulator, the client.
ulimit -n "$limit"
start_simulator --upstream-delay-ms "$delay"
export QIMO_PORT QIMO_ADMIN_ADDR
QIMO_PORT="$(free_port)"
QIMO_ADMIN_ADDR="127.0.0.1:$(free_port)"
start_service

idle_fds="$(fd_count "$service_pid")"
idle_threads="$(thread_count "$service_pid")"
echo "idle: $idle_fds descriptors, $idle_threads threads, $(peak_rss_mb "$service_pid") MB peak resident"

result="$(mktemp)"
"$build/qimo-burst" 127.0.0.1 "$QIMO_PORT" "/api/goodsTemplate?token=t&itemId=680012345" "$count" >"$result" &
client=$!
peak_fds=0 peak_threads=0
while kill -0 "$client" 2>/dev/null; do
    f="$(fd_count "$service_pid")"
    t="$(thread_count "$service_pid")"
    [ "$f" -gt "$peak_fds" ] && peak_fds="$f"
    [ "$t" -gt "$peak_threads" ] && peak_threads="$t"
    sleep 0.05
done
wait "$client" || true
cat "$result"
rm -f "$result"
echo "peak while in flight: $peak_fds descriptors, $peak_threads threads"
awk -v p="$peak_fds" -v i="$idle_fds" -v n="$count" \
    'BEGIN { printf "descriptors per request in flight: %.2f (above the idle %d)\n", (p - i) / n, i }'
echo "service peak resident memory: $(peak_rss_mb "$service_pid") MB"
echo "connection cap $(admin_metric qimo_http_connections_max):" \
    "shed $(admin_metric 'qimo_http_connections_closed_total{reason="shed"}')," \
    "open now $(admin_metric qimo_http_connections)"
