#!/usr/bin/env bash
# What a SIGTERM costs requests in flight: sends goods-template requests against an upstream that
# answers after a delay, sends SIGTERM to the service while they wait, and reports how each was
# answered, when the last answer arrived, and how long after it the process was gone.
#   bench/shutdown_drain.sh [requests] [upstream-delay-ms] [signal-after-ms]   (default 3 2000 500)
# QIMO_SHUTDOWN_GRACE is the service's default (30 s) unless set.
source "$(dirname "$0")/common.sh"
count="${1:-$(sized 3 2)}"
delay="${2:-$(sized 2000 300)}"
signal_after="${3:-$(sized 500 100)}"
need_build qimo-api qimo-simulator

make_work_dir

now_ms() { echo $(($(date +%s%N) / 1000000)); }

start_simulator --upstream-delay-ms "$delay"
export QIMO_PORT
QIMO_PORT="$(free_port)"
SERVICE_LOG="$work/service.log" start_service

clients=()
for i in $(seq "$count"); do
    (
        curl -s -o /dev/null -w '%{http_code}' \
            "http://127.0.0.1:$QIMO_PORT/api/goodsTemplate?token=t&itemId=680012345" >"$work/status.$i" || true
        now_ms >"$work/done.$i"
    ) &
    clients+=($!)
done

sleep "$(awk -v ms="$signal_after" 'BEGIN { printf "%.3f", ms / 1000 }')"
signalled="$(now_ms)"
kill -TERM "$service_pid"
# A connection made now must be refused: the listener closes at once.
refused=no
curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$QIMO_PORT/" || refused=yes
exit_status=0
wait "$service_pid" || exit_status=$?
exited="$(now_ms)"
for client in "${clients[@]}"; do wait "$client" || true; done

last=0
declare -A statuses=()
for i in $(seq "$count"); do
    status="$(cat "$work/status.$i")"
    statuses[$status]=$((${statuses[$status]:-0} + 1))
    done_at="$(cat "$work/done.$i")"
    [ "$done_at" -gt "$last" ] && last="$done_at"
done

printf 'requests: %s; answered:' "$count"
for status in "${!statuses[@]}"; do printf ' %s x %s' "${statuses[$status]}" "$status"; done
echo
echo "new connection after SIGTERM refused: $refused"
echo "last answer $((last - signalled)) ms after SIGTERM; process exited $((exited - signalled)) ms after SIGTERM, status $exit_status"
# The clients' times include curl's own exit, so the process may be gone first (a negative figure).
echo "process exit minus last client done: $((exited - last)) ms"
grep -E '收到信号|停止完成' "$work/service.log" || true
