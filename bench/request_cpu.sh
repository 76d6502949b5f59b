#!/usr/bin/env bash
# CPU the service spends per goods-template request over HTTPS to the upstream, with 1 and with 16
# requests at a time (wrk, keep-alive to the service, every exchange a fresh TLS connection
# upstream). Compare with bench/tls_floor, the same exchange made by a bare OpenSSL client.
#   bench/request_cpu.sh [seconds]   (default 10 per concurrency)
# QIMO_BENCH_BUILD=DIR runs the binaries of another build.
source "$(dirname "$0")/common.sh"
seconds="${1:-$(sized 10 1)}"
need_build
start_simulator
export QIMO_PORT
QIMO_PORT="$(free_port)"
start_service
url="http://127.0.0.1:$QIMO_PORT/api/goodsTemplate?token=t&itemId=680012345"
curl -s -o /dev/null "$url"  # warm up
for connections in 1 16; do
    threads=$((connections < 2 ? 1 : 2))
    before="$(cpu_seconds "$service_pid")"
    out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" "$url")"
    after="$(cpu_seconds "$service_pid")"
    requests="$(awk '/requests in/ { print $1 }' <<<"$out")"
    non2xx="$(awk '/Non-2xx/ { print $NF }' <<<"$out")"
    awk -v a="$before" -v b="$after" -v n="$requests" -v c="$connections" -v bad="${non2xx:-0}" \
        'BEGIN { printf "%2d at a time: %d requests (%d not 200), %.3f ms service CPU per request\n", c, n, bad, (b - a) * 1000 / n }'
done
