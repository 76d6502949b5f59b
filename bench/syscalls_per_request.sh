#!/usr/bin/env bash
# System calls the whole service process makes per goods-template request (every thread, with
# strace -c -f), over REQUESTS requests one after another on one kept-alive connection; prints
# strace's table and the count per request.
#   bench/syscalls_per_request.sh [requests]   (default 200)
# QIMO_BENCH_BUILD=DIR runs the binaries of another build.
source "$(dirname "$0")/common.sh"
requests="${1:-$(sized 200 10)}"
need_build qimo-api qimo-simulator
make_work_dir
start_simulator
export QIMO_PORT
QIMO_PORT="$(free_port)"
start_service
url="http://127.0.0.1:$QIMO_PORT/api/goodsTemplate?token=t&itemId=680012345"
curl -s -o /dev/null "$url"  # warm up: the trust store and the first connections are made
strace -c -f -p "$service_pid" -o "$work/strace.txt" &
strace_pid=$!
sleep 1  # strace attaches to every thread
urls=()
for _ in $(seq "$requests"); do urls+=("$url"); done
curl -s -o /dev/null "${urls[@]}"
sleep 0.5
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null || true
cat "$work/strace.txt"
awk -v n="$requests" '$NF == "total" { printf "%.1f system calls per request\n", $(NF-2) / n }' "$work/strace.txt"
