#!/usr/bin/env bash
# ISBN lookup latency over a network round trip: the simulator stands every peer behind a delay
# (before its first TLS flight, before each answer, before answering a CONNECT), and the service
# runs with its two searches at once (QIMO_ISBN_SEARCHES=parallel) and one after the other
# (sequential). For each round trip, each mode and each road:
#  - gateways: CALF_ELEPHANT_PROXY, the chosen gateway probed on every lookup;
#  - list, probe: TAIL_PROXY with one listed host:port proxy, probed on every lookup;
#  - list, healthy: TAIL_PROXY with a proxy listed by its bare address (port 80 on BARE_ADDRESS)
#    that the registry remembers as healthy after one warm-up lookup: no probe;
# one lookup at a time and 16 at a time: p50 and p99 per request (latency from the request's first
# byte to the last of its answer). The ISBN cache is off, so every request makes its lookup; each
# run starts a fresh service and makes one warm-up lookup first, not measured.
#   bench/isbn_latency.sh [round-trips-ms] [count-one-at-a-time] [count-16-at-a-time]
#   (defaults "30 100", 12, 64; BARE_ADDRESS defaults to 127.0.0.7 and needs the right to bind
#   port 80 there)
source "$(dirname "$0")/common.sh"
round_trips="${1:-$(sized "30 100" 5)}"
single_count="${2:-$(sized 12 2)}"
many_count="${3:-$(sized 64 16)}"
bare_address="${BARE_ADDRESS:-127.0.0.7}"
need_build qimo-api qimo-simulator qimo-latency-load

books=(9787020002207 9787544253994 9787536692930 9787020024759 9787805540313)
targets() {
    local book
    for book in "${books[@]}"; do
        if [ "$1" = gateways ]; then
            echo "/api/outGetImageByIsbn?token=t&isbn=$book&proxyType=CALF_ELEPHANT_PROXY&username=$SIMULATOR_GATEWAY_USER&password=$SIMULATOR_GATEWAY_PASSWORD"
        else
            echo "/api/outGetImageByIsbn?token=t&isbn=$book&proxyType=TAIL_PROXY&machineCode=$SIMULATOR_MACHINE_CODE"
        fi
    done
}

export QIMO_PORT QIMO_ISBN_SEARCHES
# measure MODE ROAD CONNECTIONS COUNT: a fresh service in that mode, one warm-up lookup, then the
# load; prints "p50 p99 answers".
measure() {
    QIMO_ISBN_SEARCHES="$1"
    QIMO_PORT="$(free_port)"
    start_service
    local road_targets load_out
    mapfile -t road_targets < <(targets "$2")
    "$build/qimo-latency-load" 127.0.0.1 "$QIMO_PORT" 1 1 "${road_targets[0]}" >/dev/null || true
    load_out="$("$build/qimo-latency-load" 127.0.0.1 "$QIMO_PORT" "$3" "$4" "${road_targets[@]}")" || true
    stop_service "$service_pid"
    awk '/^latency ms:/ { p50 = $4; p99 = $6 }
         /^answers:/ { out = ""; for (i = 6; i <= NF; ++i) out = out " " $i }
         END { printf "%s %s%s\n", p50, p99, out }' <<<"$load_out"
}

echo "| round trip | road | at a time | sequential p50 / p99 ms | at once p50 / p99 ms | p50 at once / sequential | answers (at once) |"
echo "|---|---|---|---|---|---|---|"
for rtt in $round_trips; do
    for road in gateways "list, probe" "list, healthy"; do
        if [ "$road" = "list, healthy" ]; then
            start_simulator --round-trip-ms "$rtt" --list-size 1 --bare-list-proxy "$bare_address"
        else
            start_simulator --round-trip-ms "$rtt" --list-size 1
        fi
        simulator_pid="${started_pids[-1]}"
        kind=gateways
        [ "$road" = gateways ] || kind=list
        for at_a_time in 1 16; do
            count="$single_count"
            [ "$at_a_time" = 1 ] || count="$many_count"
            read -r seq_p50 seq_p99 _ <<<"$(measure sequential "$kind" "$at_a_time" "$count")"
            read -r par_p50 par_p99 par_answers <<<"$(measure parallel "$kind" "$at_a_time" "$count")"
            ratio="$(awk -v a="$par_p50" -v b="$seq_p50" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
            echo "| $rtt ms | $road | $at_a_time | $seq_p50 / $seq_p99 | $par_p50 / $par_p99 | $ratio | $par_answers |"
        done
        stop_service "$simulator_pid"
    done
done
