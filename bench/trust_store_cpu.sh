#!/usr/bin/env bash
# CPU per goods-template request end to end against the fake HTTPS upstream: once trusting a
# one-certificate CA file, once the whole system bundle plus the test CA. The trust store is
# parsed once per process, so the two should cost about the same.
#   bench/trust_store_cpu.sh [requests]
source "$(dirname "$0")/common.sh"
requests="${1:-$(sized 400 3)}"
need_build
start_simulator
one_cert="$SSL_CERT_FILE"
bundle="$(mktemp)"
cat /etc/ssl/certs/ca-certificates.crt "$one_cert" >"$bundle"

measure() {
    export SSL_CERT_FILE="$1" QIMO_PORT
    QIMO_PORT="$(free_port)"
    start_service
    local url="http://127.0.0.1:$QIMO_PORT/api/goodsTemplate?token=t&itemId=680012345"
    curl -s -o /dev/null "$url"  # warm up
    local before after
    before="$(cpu_seconds "$service_pid")"
    for _ in $(seq "$requests"); do curl -s -o /dev/null "$url"; done
    after="$(cpu_seconds "$service_pid")"
    kill "$service_pid"; wait "$service_pid" 2>/dev/null || true
    awk -v a="$before" -v b="$after" -v n="$requests" 'BEGIN { printf "%.3f\n", (b - a) * 1000 / n }'
}
# Alternate the two, three rounds each (one in a smoke run), and compare the medians: the
# machine's other load moves single runs by more than the difference being measured.
small=() large=()
for _ in $(seq "$(sized 3 1)"); do
    small+=("$(measure "$one_cert")")
    large+=("$(measure "$bundle")")
done
rm -f "$bundle"
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "one-certificate CA file: ${small[*]} ms CPU per request (median $(median "${small[@]}"))"
echo "system bundle + test CA: ${large[*]} ms CPU per request (median $(median "${large[@]}"))"
awk -v a="$(median "${small[@]}")" -v b="$(median "${large[@]}")" 'BEGIN { printf "ratio of medians:        %.2f\n", b / a }'
