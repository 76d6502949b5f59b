#!/usr/bin/env bash
# The ISBN cache through the vendor-gateway path, against the simulator with a slow marketplace:
#  - REQUESTS requests spread over the 5 books the simulator knows, AT_A_TIME at once on kept-alive
#    connections, with the cache off and on: upstream exchanges per request (from /metrics),
#    latency p50/p99, and the service's CPU (utime+stime from /proc) per request;
#  - SIMULTANEOUS requests at once for one ISBN not yet cached, cache on: library lookups made
#    (two search exchanges each), requests that shared one, statuses and different bodies;
#  - AB_TRIALS times, A with a wrong gateway password and B 0-10 ms later with the right one, for
#    one uncached ISBN, cache on: how often B got its 200 and A its 500, and lookups shared.
# Every case runs on a fresh service, so the cache starts empty.
#   bench/isbn_cache.sh [requests] [at-a-time] [upstream-delay-ms] [simultaneous] [ab-trials]
#   (defaults 1000, 32, 100, 200, 20)
source "$(dirname "$0")/common.sh"
requests="${1:-$(sized 1000 10)}"
at_a_time="${2:-$(sized 32 4)}"
delay_ms="${3:-$(sized 100 10)}"
simultaneous="${4:-$(sized 200 8)}"
ab_trials="${5:-$(sized 20 2)}"
need_build qimo-api qimo-simulator qimo-latency-load
start_simulator --upstream-delay-ms "$delay_ms"

books=(9787020002207 9787544253994 9787536692930 9787020024759 9787805540313)
target() {
    echo "/api/outGetImageByIsbn?token=t&isbn=$1&proxyType=CALF_ELEPHANT_PROXY&username=$SIMULATOR_GATEWAY_USER&password=$SIMULATOR_GATEWAY_PASSWORD"
}
book_targets=()
for book in "${books[@]}"; do book_targets+=("$(target "$book")"); done

export QIMO_PORT QIMO_ADMIN_ADDR QIMO_ISBN_CACHE_TTL
# run TTL CONNECTIONS COUNT TARGET...: a fresh service with that cache setting takes the load; sets
# load_out (the client's lines), cpu_used (seconds) and the metric deltas below.
run() {
    QIMO_ISBN_CACHE_TTL="$1"
    QIMO_PORT="$(free_port)"
    QIMO_ADMIN_ADDR="127.0.0.1:$(free_port)"
    start_service
    local exchanges_before searches_before cpu_before cpu_after
    exchanges_before="$(admin_metric_sum '^qimo_upstream_exchanges_total\{')"
    searches_before="$(admin_metric_sum '^qimo_upstream_exchanges_total\{.*peer="search"')"
    cpu_before="$(cpu_seconds "$service_pid")"
    load_out="$("$build/qimo-latency-load" 127.0.0.1 "$QIMO_PORT" "$2" "$3" "${@:4}")" || true
    cpu_after="$(cpu_seconds "$service_pid")"
    exchanges=$(($(admin_metric_sum '^qimo_upstream_exchanges_total\{') - exchanges_before))
    searches=$(($(admin_metric_sum '^qimo_upstream_exchanges_total\{.*peer="search"') - searches_before))
    hits="$(admin_metric_sum '^qimo_isbn_cache_hits_total$')"
    misses="$(admin_metric_sum '^qimo_isbn_cache_misses_total$')"
    coalesced="$(admin_metric_sum '^qimo_isbn_lookups_coalesced_total$')"
    cpu_used="$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { printf "%.3f", b - a }')"
    stop_service "$service_pid"
}
answers() {
    awk '/^answers:/ { out = ""; for (i = 6; i <= NF; ++i) out = out " " $i; printf "%s in %s s,", out, $4 }' <<<"$load_out"
}
latency() { awk '/^latency ms:/ { printf "p50 %s ms, p99 %s ms", $4, $6 }' <<<"$load_out"; }
bodies() { awk '/^bodies:/ { print $6 }' <<<"$load_out"; }

echo "marketplace answers delayed $delay_ms ms; $requests requests over ${#books[@]} books, $at_a_time at a time;" \
    "service CPU in ticks of $((1000 / $(getconf CLK_TCK))) ms"
for ttl in 0 600; do
    run "$ttl" "$at_a_time" "$requests" "${book_targets[@]}"
    if [ "$ttl" = 0 ]; then label="cache off"; else label="cache on (TTL $ttl s)"; fi
    echo "$label:$(answers) latency $(latency)"
    awk -v n="$requests" -v e="$exchanges" -v s="$searches" -v cpu="$cpu_used" 'BEGIN {
            printf "  upstream exchanges %d (%.3f per request, %d library searches);", e, e / n, s
            printf " service CPU %.0f ms, %.3f ms per request\n", cpu * 1000, cpu * 1000 / n }'
    echo "  cache hits $hits, misses $misses, misses that shared a lookup under way $coalesced"
done

run 600 "$simultaneous" "$simultaneous" "$(target "${books[0]}")"
echo "one uncached ISBN, $simultaneous at once, cache on:$(answers) latency $(latency)"
echo "  library lookups $((searches / 2)) ($searches search exchanges, $exchanges exchanges in all);" \
    "requests that shared a lookup $coalesced; different bodies among the answers $(bodies)"

# A asks with a wrong gateway password, B right after (0-10 ms) with the right one, for one
# uncached ISBN, on a fresh service each time: B must get its 200 whatever A gets.
wrong_target="/api/outGetImageByIsbn?token=t&isbn=${books[1]}&proxyType=CALF_ELEPHANT_PROXY&username=$SIMULATOR_GATEWAY_USER&password=not-$SIMULATOR_GATEWAY_PASSWORD"
make_work_dir
b_ok=0 a_failed=0 shared=0
for _ in $(seq "$ab_trials"); do
    QIMO_ISBN_CACHE_TTL=600
    QIMO_PORT="$(free_port)"
    QIMO_ADMIN_ADDR="127.0.0.1:$(free_port)"
    start_service
    curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$QIMO_PORT$wrong_target" >"$work/a" &
    a_pid=$!
    sleep "0.00$((RANDOM % 10))"
    b_code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$QIMO_PORT$(target "${books[1]}")")"
    wait "$a_pid" || true
    [ "$b_code" = 200 ] && b_ok=$((b_ok + 1))
    [ "$(cat "$work/a")" = 500 ] && a_failed=$((a_failed + 1))
    shared=$((shared + $(admin_metric_sum '^qimo_isbn_lookups_coalesced_total$')))
    stop_service "$service_pid"
done
echo "A (wrong gateway password) then B (right one) 0-10 ms later, one uncached ISBN, $ab_trials trials:" \
    "B got 200 in $b_ok, A got 500 in $a_failed; lookups shared $shared"
