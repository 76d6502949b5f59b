#!/usr/bin/env bash
# CPU the service spends per request, and its throughput, under a mix of what it is asked in use,
# against the local simulator: goods templates directly and through a gateway proxy, ISBN lookups
# through the gateways and through the proxy list, and failures among them (an unknown ISBN, a
# gateway account that every gateway refuses). wrk keeps CONNECTIONS requests in flight for
# SECONDS and cycles through the mix; every upstream exchange is a fresh TLS connection.
#   bench/mixed_load.sh [seconds] [connections]   (default 30 32)
# QIMO_BENCH_BUILD=DIR runs the binaries of another build (to compare two builds side by side).
source "$(dirname "$0")/common.sh"
seconds="${1:-$(sized 30 1)}"
connections="${2:-$(sized 32 4)}"
need_build qimo-api qimo-simulator
make_work_dir
start_simulator
export QIMO_PORT
QIMO_PORT="$(free_port)"
start_service

gateway="http://$SIMULATOR_GATEWAY_USER:$SIMULATOR_GATEWAY_PASSWORD@127.0.0.2:$QIMO_GATEWAY_PORT"
paths=(
    "/api/goodsTemplate?token=t&itemId=680012345"
    "/api/goodsTemplate?token=t&itemId=680023456&proxy=$gateway"
    "/api/outGetImageByIsbn?token=t&isbn=9787020002207&proxyType=CALF_ELEPHANT_PROXY&username=$SIMULATOR_GATEWAY_USER&password=$SIMULATOR_GATEWAY_PASSWORD"
    "/api/outGetImageByIsbn?token=t&isbn=9787536692930&proxyType=TAIL_PROXY&machineCode=$SIMULATOR_MACHINE_CODE"
    "/api/goodsTemplate?token=t&itemId=680034567"
    "/api/outGetImageByIsbn?token=t&isbn=9780000000000&proxyType=CALF_ELEPHANT_PROXY&username=$SIMULATOR_GATEWAY_USER&password=$SIMULATOR_GATEWAY_PASSWORD"
    "/api/outGetImageByIsbn?token=t&isbn=9787020024759&proxyType=CALF_ELEPHANT_PROXY&username=$SIMULATOR_GATEWAY_USER&password=wrong"
)
{
    echo "local paths = {"
    for p in "${paths[@]}"; do printf '  "%s",\n' "$p"; done
    echo "}"
    cat <<'LUA'
local counter = 0
request = function()
  counter = counter + 1
  return wrk.format("GET", paths[(counter % #paths) + 1])
end
LUA
} >"$work/mix.lua"

for p in "${paths[@]}"; do curl -s -o /dev/null "http://127.0.0.1:$QIMO_PORT$p"; done  # warm up
before="$(cpu_seconds "$service_pid")"
out="$(wrk -t2 -c"$connections" -d"${seconds}s" --timeout 30s -s "$work/mix.lua" "http://127.0.0.1:$QIMO_PORT")"
after="$(cpu_seconds "$service_pid")"
requests="$(awk '/requests in/ { print $1 }' <<<"$out")"
non2xx="$(awk '/Non-2xx/ { print $NF }' <<<"$out")"
rate="$(awk '/Requests\/sec/ { print $2 }' <<<"$out")"
awk -v a="$before" -v b="$after" -v n="$requests" -v bad="${non2xx:-0}" -v r="$rate" -v c="$connections" \
    'BEGIN { printf "%d in flight: %d requests (%d not 200), %.1f req/s, %.3f ms service CPU per request, peak RSS ", c, n, bad, r, (b - a) * 1000 / n }'
echo "$(peak_rss_mb "$service_pid") MB"
