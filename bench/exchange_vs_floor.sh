#!/usr/bin/env bash
# The service's CPU per goods-template request (bench/request_cpu.sh) beside the floor of the same
# exchange made by a bare OpenSSL client (qimo-tls-floor), 1 and 16 at a time, alternating the
# two for ROUNDS rounds; prints each round and the ratio of the medians.
#   bench/exchange_vs_floor.sh [rounds] [seconds]   (default 5 8)
# QIMO_BENCH_BUILD=DIR runs the service of another build (the floor is always this build's).
source "$(dirname "$0")/common.sh"
rounds="${1:-$(sized 5 1)}"
seconds="${2:-$(sized 8 1)}"
floor_build="$root/build/release"
need_build qimo-api qimo-simulator
[ -x "$floor_build/qimo-tls-floor" ] || [ "$smoke" = 1 ] ||
    (cd "$root" && cmake --build --preset release --target qimo-tls-floor >/dev/null)

service1=() service16=() floor1=() floor16=()
for round in $(seq "$rounds"); do
    out="$("$root/bench/request_cpu.sh" "$seconds")"
    s1="$(awk '/^ 1 at a time/ { print $(NF-5) }' <<<"$out")"
    s16="$(awk '/^16 at a time/ { print $(NF-5) }' <<<"$out")"
    out="$("$floor_build/qimo-tls-floor" "$(sized 400 20)")"
    f1="$(awk '/ 1 at a time/ { print $(NF-9) }' <<<"$out")"
    f16="$(awk '/16 at a time/ { print $(NF-9) }' <<<"$out")"
    echo "round $round: service $s1 / $s16 ms, floor $f1 / $f16 ms (1 / 16 at a time)"
    service1+=("$s1") service16+=("$s16") floor1+=("$f1") floor16+=("$f16")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m1="$(median "${service1[@]}")" m16="$(median "${service16[@]}")"
f1="$(median "${floor1[@]}")" f16="$(median "${floor16[@]}")"
awk -v a="$m1" -v b="$f1" -v c="$m16" -v d="$f16" 'BEGIN {
    printf "medians: 1 at a time %.3f ms against the floor %.3f (%.2fx); 16 at a time %.3f against %.3f (%.2fx)\n", a, b, a / b, c, d, c / d }'
