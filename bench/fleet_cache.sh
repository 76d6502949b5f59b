#!/usr/bin/env bash
# One ISBN cache across a fleet: three instances with the cache on behind the nginx recipe
# (deploy/nginx/qimo-api.conf), REQUESTS ISBN requests over the simulator's books, AT_A_TIME at
# once, against a slow marketplace; once with the recipe as it is (the ISBN endpoint hashed by
# ISBN) and once with round robin in place of the hash. Reports, summed over the instances'
# /metrics: search exchanges per request, cache hits, misses and misses that shared a lookup, the
# hit rate, and how many instances looked each book up. Each case starts fresh instances.
#   bench/fleet_cache.sh [requests] [at-a-time] [upstream-delay-ms]   (defaults 1000, 16, 100)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

requests="${1:-$(sized 1000 10)}"
at_a_time="${2:-$(sized 16 4)}"
delay_ms="${3:-$(sized 100 10)}"
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 2; }
need_build qimo-api qimo-simulator
make_work_dir
start_simulator --upstream-delay-ms "$delay_ms"

books=(9787020002207 9787544253994 9787536692930 9787020024759 9787805540313)
export QIMO_ISBN_CACHE_TTL=600

# sum_metric PATTERN ADMIN-PORT...: a series summed over the instances.
sum_metric() {
    local pattern=$1 total=0 port value
    shift
    for port in "$@"; do
        value="$(QIMO_ADMIN_ADDR="127.0.0.1:$port" admin_metric_sum "$pattern")"
        total=$((total + value))
    done
    echo "$total"
}

# run LABEL [SED-EXPRESSION...]: the load through nginx with the recipe changed by the expressions.
run() {
    local label=$1 i pids=() ports=() admins=()
    shift
    : >"$work/instances.log"
    for i in 0 1 2; do
        ports+=("$(free_port)")
        admins+=("$(free_port)")
        start_instance "${ports[$i]}" "${admins[$i]}" "$work/instances.log"
        pids+=("$instance_pid")
    done
    rm -f "$work/access.log"
    start_nginx_recipe "${ports[@]}" "$@"

    # One curl process, AT_A_TIME transfers at once on kept-alive connections, books in turn.
    : >"$work/urls"
    for ((i = 0; i < requests; i++)); do
        printf 'url = "http://127.0.0.1:%s/api/outGetImageByIsbn?token=t&isbn=%s&proxyType=CALF_ELEPHANT_PROXY&username=%s&password=%s"\noutput = "/dev/null"\n' \
            "$nginx_port" "${books[$((i % ${#books[@]}))]}" "$SIMULATOR_GATEWAY_USER" \
            "$SIMULATOR_GATEWAY_PASSWORD" >>"$work/urls"
    done
    local started_ns
    started_ns=$(date +%s%N)
    curl -s --no-progress-meter --parallel --parallel-immediate --parallel-max "$at_a_time" -K "$work/urls" \
        -w '%{http_code}\n' >"$work/statuses" || true
    local took_ms=$((($(date +%s%N) - started_ns) / 1000000))

    local searches hits misses coalesced looked_up=""
    searches="$(sum_metric '^qimo_upstream_exchanges_total\{.*peer="search"' "${admins[@]}")"
    hits="$(sum_metric '^qimo_isbn_cache_hits_total$' "${admins[@]}")"
    misses="$(sum_metric '^qimo_isbn_cache_misses_total$' "${admins[@]}")"
    coalesced="$(sum_metric '^qimo_isbn_lookups_coalesced_total$' "${admins[@]}")"
    for i in 0 1 2; do
        looked_up+=" $(QIMO_ADMIN_ADDR="127.0.0.1:${admins[$i]}" admin_metric_sum '^qimo_isbn_cache_misses_total$')"
    done
    echo "$label: $(wc -l <"$work/statuses") answers ($(sort "$work/statuses" | uniq -c | awk '{ printf "%s %s ", $1, $2 }')) in $took_ms ms"
    # A miss that shared a lookup under way made no exchange of its own either.
    awk -v n="$requests" -v s="$searches" -v h="$hits" -v m="$misses" -v c="$coalesced" 'BEGIN {
        printf "  search exchanges %d (%.3f per request); cache hits %d, misses %d (%d of them shared a lookup under way)\n",
            s, s / n, h, m, c
        printf "  hit rate %.1f %%; lookups made %d, answered without one of their own %.1f %%\n",
            100 * h / n, m - c, 100 * (h + c) / n }'
    echo "  misses per instance:$looked_up"

    stop_service "$nginx_pid"
    for i in 0 1 2; do stop_service "${pids[$i]}"; done
}

echo "three instances, cache TTL $QIMO_ISBN_CACHE_TTL s; $requests ISBN requests over ${#books[@]} books," \
    "$at_a_time at a time; marketplace answers delayed $delay_ms ms"
run "hash of the ISBN (the recipe)"
run "round robin" '/hash \$arg_isbn consistent;/d'
