#!/usr/bin/env bash
# Two builds of the service side by side on the cheapest answer (GET /api/goodsTemplate without
# parameters: the 400 envelope): `wrk -t2 -c64` against one, then the other, alternating, so both
# see the same machine; every run's requests per second and the service's CPU time per request,
# the means and their ratios (B / A). On a busy machine the CPU time per request is the steadier
# figure of the two.
#   bench/front_before_after.sh BINARY_A BINARY_B [runs-each] [seconds]   (default 3 runs of 4 s)
# e.g. an older commit's build (git worktree add, scripts/build run) as A, build/run/qimo-api as B.
source "$(dirname "$0")/common.sh"
if [ $# -lt 2 ]; then
    echo "usage: $0 BINARY_A BINARY_B [runs-each] [seconds]" >&2
    exit 2
fi
binary_a="$1"
binary_b="$2"
runs="${3:-$(sized 3 1)}"
seconds="${4:-$(sized 4 1)}"

export QIMO_PORT
QIMO_PORT="$(free_port)"
QIMO_BENCH_BINARY="$binary_a" start_service
port_a="$QIMO_PORT"
pid_a="$service_pid"
QIMO_PORT="$(free_port)"
QIMO_BENCH_BINARY="$binary_b" start_service
port_b="$QIMO_PORT"
pid_b="$service_pid"

body_a="$(curl -s "http://127.0.0.1:$port_a/api/goodsTemplate")"
body_b="$(curl -s "http://127.0.0.1:$port_b/api/goodsTemplate")"
[ "$body_a" = "$body_b" ] || echo "note: the two answer different bodies" >&2

# run PORT PID: "requests-per-second microseconds-of-CPU-per-request" of one wrk run.
run() {
    local before after out
    before="$(cpu_seconds "$2")"
    out="$(wrk -t2 -c64 -d"${seconds}s" "http://127.0.0.1:$1/api/goodsTemplate")"
    after="$(cpu_seconds "$2")"
    awk -v before="$before" -v after="$after" '
        /Requests\/sec/ { rate = $2 }
        / requests in / { count = $1 }
        END { printf "%s %.2f\n", rate, (after - before) * 1e6 / count }' <<<"$out"
}
make_work_dir
results_a=()
results_b=()
for i in $(seq "$runs"); do
    results_a+=("$(run "$port_a" "$pid_a")")
    results_b+=("$(run "$port_b" "$pid_b")")
    echo "run $i: A ${results_a[-1]% *} req/s ${results_a[-1]#* } us CPU/req," \
        "B ${results_b[-1]% *} req/s ${results_b[-1]#* } us CPU/req"
done
printf '%s\n' "${results_a[@]}" >"$work/a"
printf '%s\n' "${results_b[@]}" >"$work/b"
echo "A: $binary_a"
echo "B: $binary_b"
awk 'FNR == NR { ra += $1; ca += $2; n++; next } { rb += $1; cb += $2 }
    END {
        printf "mean: A %.0f req/s, B %.0f req/s, ratio B/A %.3f\n", ra / n, rb / n, rb / ra
        printf "CPU per request: A %.2f us, B %.2f us, ratio B/A %.3f\n", ca / n, cb / n, cb / ca
    }' "$work/a" "$work/b"
