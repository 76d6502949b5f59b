#!/usr/bin/env bash
# Whether a log reader that stops reading holds up requests: the service's standard error is a
# FIFO that this script holds open and never reads, so the pipe fills and the log writer blocks.
# N goods-template requests (each logs two lines) go out in batches of 200 at a time; the script
# reports how they were answered and the wall time, then starts reading the FIFO and shows what the
# service says about the lines it had to drop, and qimo_log_lines_dropped_total.
#   bench/log_stall.sh [requests]   (default 20000: past what the 4 MiB queue and the pipe hold)
source "$(dirname "$0")/common.sh"
count="${1:-$(sized 20000 400)}"
batch=200
need_build qimo-api qimo-simulator qimo-burst
make_work_dir

start_simulator
export QIMO_PORT QIMO_ADMIN_ADDR
QIMO_PORT="$(free_port)"
QIMO_ADMIN_ADDR="127.0.0.1:$(free_port)"
fifo="$work/stderr.fifo"
mkfifo "$fifo"
# Opened read-write, the FIFO has a reader from the start (so the service's open does not wait),
# one that never reads.
exec {hold}<>"$fifo"
SERVICE_LOG="$fifo" start_service

target="/api/goodsTemplate?token=t&itemId=680012345"
now_ns() { date +%s%N; }
started="$(now_ns)"
sent=0
while [ "$sent" -lt "$count" ]; do
    n=$((count - sent < batch ? count - sent : batch))
    "$build/qimo-burst" 127.0.0.1 "$QIMO_PORT" "$target" "$n" >>"$work/batches" || true
    sent=$((sent + n))
done
ended="$(now_ns)"
# "200 requests in 0.412 s: 198 x 200 2 x no answer" per batch.
awk -v wall="$(((ended - started) / 1000000))" -v batch="$batch" '
    {
        if ($4 + 0 > slowest) slowest = $4 + 0
        for (i = 6; i <= NF; i += 3) {
            n = $i
            status = $(i + 2)
            if (status == "no") { status = "no answer"; i++ }
            tally[status] += n
            total += n
        }
    }
    END {
        printf "requests: %d in %.2f s (%d at a time, slowest batch %.2f s); answered:", total, wall / 1000, batch, slowest
        for (s in tally) printf " %d x %s", tally[s], s
        printf "\n"
    }' "$work/batches"
echo "while nobody read the log: qimo_log_lines_dropped_total $(admin_metric qimo_log_lines_dropped_total)"

# Now a reader: the writer catches up and says what it dropped.
cat "$fifo" >"$work/log" &
started_pids+=($!)
# Done when the log has not grown for 1 s.
last_size=-1 still=0
for _ in $(seq 300); do
    sleep 0.1
    size="$(stat -c %s "$work/log")"
    if [ "$size" = "$last_size" ] && [ "$size" -gt 0 ]; then
        still=$((still + 1))
        [ "$still" -ge 10 ] && break
    else
        still=0
    fi
    last_size="$size"
done
echo "after a reader came: $(wc -l <"$work/log") lines, $(stat -c %s "$work/log") bytes read ($(log_count '收到请求' "$work/log") of the $count requests' 收到请求 lines)"
grep '条日志被丢弃' "$work/log" || echo "no 条日志被丢弃 line: nothing was dropped"
echo "qimo_log_lines_dropped_total $(admin_metric qimo_log_lines_dropped_total)"
exec {hold}>&-
