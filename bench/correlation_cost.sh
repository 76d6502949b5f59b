#!/usr/bin/env bash
# What request ids and the JSON log cost on cheap answers (wrk, -t2 -c64 like bench/wrk_vs_nginx.sh):
#  - the 400 answer of GET /api/goodsTemplate without parameters, which logs nothing;
#  - a goods-template request whose seller back office is a closed loopback port: it logs three
#    lines (收到请求, 请求URL, 获取商品模板失败) and answers 500 after one refused connect.
# Services: the built one with QIMO_LOG_FORMAT=text and with json, and, when COMMIT is given, the
# same service built at that commit (one from before request ids) in a temporary worktree. The
# log goes to /dev/null. Runs alternate between the services, ROUNDS times, in a rotating order;
# each line gives the median, the lowest and the highest answers per second, and the median
# service CPU (utime+stime) per answer, which other load on the machine skews less.
#   bench/correlation_cost.sh [seconds] [rounds] [commit]   (defaults 5, 5, none)
source "$(dirname "$0")/common.sh"
seconds="${1:-$(sized 5 1)}"
rounds="${2:-$(sized 5 1)}"
before_commit="${3:-}"
need_build qimo-api
make_work_dir

before_tree=""
# The worktree lives in the work folder: it goes first, then the processes and the folder.
cleanup() {
    if [ -n "$before_tree" ]; then
        git -C "$root" worktree remove --force "$before_tree" 2>/dev/null || true
        git -C "$root" worktree prune
    fi
    stop_started
}
trap cleanup EXIT

names=()
declare -A port_of pid_of
closed_port="$(free_port)"  # nothing listens there
export QIMO_PORT QIMO_SELLER_HOST="127.0.0.1:$closed_port"
# serve NAME BINARY [VAR=VALUE...]: one service, on a port of its own.
serve() {
    local name="$1" binary="$2"
    shift 2
    QIMO_PORT="$(free_port)"
    env "$@" QIMO_PORT="$QIMO_PORT" QIMO_ADMIN_ADDR= "$binary" >/dev/null 2>/dev/null &
    started_pids+=($!)
    pid_of[$name]=$!
    port_of[$name]="$QIMO_PORT"
    names+=("$name")
    wait_until_serving "$QIMO_PORT" "$name"
}

if [ -n "$before_commit" ]; then
    short="$(git -C "$root" rev-parse --short "$before_commit")"
    before_tree="$work/tree-$short"
    echo "building qimo-api at $short (RelWithDebInfo, as the release preset) ..."
    git -C "$root" worktree add --detach "$before_tree" "$short" >/dev/null 2>&1
    cmake -S "$before_tree" -B "$work/build-$short" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQIMO_BUILD_TESTS=OFF -DQIMO_BUILD_BENCH=OFF -DQIMO_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$work/build-$short" --target qimo-api >/dev/null
    git -C "$root" worktree remove --force "$before_tree"
    before_tree=""
    serve "no ids ($short)" "$work/build-$short/qimo-api"
fi
serve "ids, text log" "$build/qimo-api" QIMO_LOG_FORMAT=text
serve "ids, JSON log" "$build/qimo-api" QIMO_LOG_FORMAT=json

paths=("/api/goodsTemplate" "/api/goodsTemplate?token=t&itemId=680012345")
declare -A rates cpus
# One wrk run; adds its answers per second and its service CPU per answer (µs) to the lists.
measure() {
    local name="$1" kind="$2" out before after requests rate broken
    before="$(cpu_seconds "${pid_of[$name]}")"
    out="$(wrk -t2 -c64 -d"${seconds}s" "http://127.0.0.1:${port_of[$name]}${paths[$kind]}")"
    after="$(cpu_seconds "${pid_of[$name]}")"
    requests="$(awk '/requests in/ { print $1 }' <<<"$out")"
    rate="$(awk '/Requests\/sec/ { print $2 }' <<<"$out")"
    broken="$(awk '/Socket errors/ { print }' <<<"$out")"
    if [ -n "$broken" ]; then echo "  ($name: $broken)" >&2; fi
    rates[$name/$kind]+="$rate "
    cpus[$name/$kind]+="$(awk -v a="$before" -v b="$after" -v n="$requests" 'BEGIN { printf "%.2f", (b - a) * 1e6 / n }') "
}
median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
low() { tr ' ' '\n' | awk 'NF' | sort -g | head -1; }
high() { tr ' ' '\n' | awk 'NF' | sort -g | tail -1; }

for kind in 0 1; do curl -s -o /dev/null "http://127.0.0.1:${port_of[${names[0]}]}${paths[$kind]}"; done
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 0; round < rounds; ++round)); do
    for kind in 0 1; do
        for ((i = 0; i < ${#names[@]}; ++i)); do
            measure "${names[(i + round) % ${#names[@]}]}" "$kind"
        done
    done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

titles=("400 answer, no log line" "logged request (3 lines, 500 after a refused connect)")
for kind in 0 1; do
    echo "${titles[$kind]}: $rounds runs of ${seconds} s each, answers/s median (low-high), service CPU per answer"
    for name in "${names[@]}"; do
        list="${rates[$name/$kind]}"
        printf "  %-18s %8.0f/s (%.0f-%.0f)  %6.1f µs\n" "$name" "$(median <<<"$list")" \
            "$(low <<<"$list")" "$(high <<<"$list")" "$(median <<<"${cpus[$name/$kind]}")"
    done
done
