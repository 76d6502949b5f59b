#!/usr/bin/env bash
# Whether a SIGTERM that lands just as the last request finishes still lets the process go at
# once: each round starts a service against an upstream that answers after a delay, sends one
# goods-template request and sends SIGTERM at a moment drawn around the answer (its usual time
# +- 20 ms). A drain that missed the request's end would wait the whole QIMO_SHUTDOWN_GRACE (30 s
# by default, kept here so such a round stands out). Prints the time from the last answer (or the
# SIGTERM, when it came later) to the process's exit: p50, p99, max, and the rounds above 1 s.
#   bench/drain_race.sh [rounds] [upstream-delay-ms]   (default 200 300)
source "$(dirname "$0")/common.sh"
rounds="${1:-$(sized 200 2)}"
delay="${2:-$(sized 300 50)}"
jitter=20
grace="${QIMO_SHUTDOWN_GRACE:-30}"
need_build qimo-api qimo-simulator
make_work_dir

start_simulator --upstream-delay-ms "$delay"
export QIMO_PORT
client="$root/bench/front_clients.py"
exit_wait="$(awk -v g="$grace" 'BEGIN { print g + 10 }')"

# One port for every round: each service is gone before the next binds it (which reuses the address).
QIMO_PORT="$(free_port)"

# round SIGNAL_AT: one service, one request; appends "status answer signal exit stop-status
# abandoned" (ms from the send; -1 for what did not happen) to $work/rounds.
round() {
    SERVICE_LOG="$work/service.log" start_service
    local line status=0
    line="$("$bench_python" "$client" drain-round "$QIMO_PORT" "$service_pid" "$1" "$jitter" "$exit_wait")"
    if [ "$1" = none ]; then
        kill -TERM "$service_pid"
    elif [ "${line##* }" = -1 ]; then
        kill -KILL "$service_pid"  # still there after the grace: wedged
    fi
    wait "$service_pid" || status=$?
    forget_started "$service_pid"
    # "停止完成: 1 个请求已完成, 0 个被放弃, 用时 …"
    local abandoned
    abandoned="$(sed -n 's/.*停止完成: .* \([0-9]*\) 个被放弃.*/\1/p' "$work/service.log")"
    echo "$line $status ${abandoned:-?}" >>"$work/rounds"
}

# The answer's usual time on a fresh service (its first exchange includes the TLS handshake).
for _ in 1 2 3; do round none; done
center="$(awk '{ print $2 }' "$work/rounds" | sort -n | sed -n 2p)"
rm -f "$work/rounds"
echo "upstream delay $delay ms; the answer came $center ms after the send (median of 3);" \
    "SIGTERM at $center +- $jitter ms; QIMO_SHUTDOWN_GRACE $grace s"

for _ in $(seq "$rounds"); do round "$center"; done

awk -v rounds="$rounds" '
    function pct(p,   k) { k = int(p / 100 * n + 0.999999); if (k < 1) k = 1; return gap[k] }
    {
        if ($1 == 200) ok++
        if ($5 != 0) bad_status++
        if ($6 == "?") unlogged++; else if ($6 != 0) abandoned++
        if ($4 < 0) { stuck++; next }
        if ($2 < 0) { unanswered++; last = $3 } else if ($3 > $2) { after++; last = $3 } else { before++; last = $2 }
        if ($2 >= 0) { d = $3 - $2; if (d < 0) d = -d; if (d < 1) near1++; if (d < 5) near5++ }
        g = $4 - last
        all[++n] = g
        if (g > 1000) slow++
    }
    END {
        # insertion sort: a few hundred values
        for (i = 1; i <= n; i++) { v = all[i]; for (j = i - 1; j >= 1 && gap[j] > v; j--) gap[j + 1] = gap[j]; gap[j + 1] = v }
        printf "rounds: %d; answered 200: %d; SIGTERM before the answer: %d, after it: %d; no answer: %d\n", rounds, ok, before, after, unanswered + 0
        printf "SIGTERM within 1 ms of the answer arriving: %d rounds, within 5 ms: %d\n", near1 + 0, near5 + 0
        printf "exit after the last answer (or the SIGTERM, when later): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(50), pct(99), gap[n]
        printf "rounds that exited more than 1 s after it: %d of %d; not exited within the grace + 10 s: %d\n", slow + 0, rounds, stuck + 0
        printf "rounds with a non-zero exit status: %d; with requests abandoned at the end of the drain: %d", bad_status + 0, abandoned + 0
        if (unlogged) printf "; without the drain'"'"'s last log line: %d", unlogged
        printf "\n"
    }' "$work/rounds"
