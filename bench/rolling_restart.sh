#!/usr/bin/env bash
# Restarts three instances behind nginx one after another while steady streams of goods-template
# and ISBN requests run through nginx, and reports requests sent, failed and served per instance.
# Uses the nginx recipe in deploy/nginx/ as it is, with the instance ports put in. Loopback only:
# nginx, the instances and the simulator all listen on 127.0.0.1.
#   bench/rolling_restart.sh [streams] [seconds-between-restarts]
# Exit status 1 when any request failed.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

streams="${1:-2}"
gap="${2:-1}"
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 2; }
need_build qimo-api qimo-simulator

make_work_dir

start_simulator

ports=("$(free_port)" "$(free_port)" "$(free_port)")
admin_ports=("$(free_port)" "$(free_port)" "$(free_port)")
instance_pids=()

# restart I: starts instance I on its ports and waits until it answers.
restart() {
    start_instance "${ports[$1]}" "${admin_ports[$1]}" "$work/instance$1.log"
    instance_pids[$1]=$instance_pid
}

for i in 0 1 2; do restart "$i"; done

# The recipe with this run's ports; the listen port and the instance lines are the only changes.
start_nginx_recipe "${ports[@]}"

# Goods-template requests (round robin) and ISBN lookups (hashed by ISBN) in turn over the
# streams, so both of the recipe's upstream groups meet the restarts.
urls=("http://127.0.0.1:$nginx_port/api/goodsTemplate?token=t&itemId=680012345"
    "http://127.0.0.1:$nginx_port/api/outGetImageByIsbn?token=t&isbn=9787020002207&proxyType=CALF_ELEPHANT_PROXY&username=$SIMULATOR_GATEWAY_USER&password=$SIMULATOR_GATEWAY_PASSWORD")
stream_pids=()
for s in $(seq "$streams"); do
    url="${urls[$(((s - 1) % 2))]}"
    (
        while [ ! -e "$work/stop" ]; do
            curl -s -o /dev/null -w '%{http_code}\n' "$url" || true
        done >"$work/stream$s"
    ) &
    stream_pids+=($!)
done

sleep "$gap"
for i in 0 1 2; do
    stop_service "${instance_pids[$i]}"  # SIGTERM, then waits for the drain to end
    restart "$i"
    sleep "$gap"
done
touch "$work/stop"
for pid in "${stream_pids[@]}"; do wait "$pid"; done

sent="$(cat "$work"/stream* | wc -l)"
failed="$(cat "$work"/stream* | grep -vc '^200$' || true)"
echo "requests sent:   $sent"
echo "requests failed: $failed"
if [ "$failed" -gt 0 ]; then
    echo "failed statuses: $(cat "$work"/stream* | grep -v '^200$' | sort | uniq -c | tr '\n' ' ')"
fi
# The instance that answered is the last address nginx tried.
for i in 0 1 2; do
    served="$(awk -v a="127.0.0.1:${ports[$i]}" '$1 == 200 { n = split($0, f, /[ ,]+/); if (f[n] == a) c++ } END { print c + 0 }' "$work/access.log")"
    echo "served by instance $i (port ${ports[$i]}): $served"
done
retried="$(grep -c ',' "$work/access.log" || true)"
echo "requests nginx passed to another instance: $retried"
if [ "$failed" -gt 0 ]; then
    echo "nginx errors:"; grep -E "\[(error|warn)\]" "$work/error.log" | grep -v "no live upstreams" | head -8 || true
fi
[ "$sent" -gt 0 ] && [ "$failed" -eq 0 ]
