#!/usr/bin/env bash
# Restarts three instances behind nginx one after another while a steady stream of goods-template
# requests runs through nginx, and reports requests sent, failed and served per instance. Uses the
# nginx recipe in deploy/nginx/ as it is, with the instance ports put in. Loopback only: nginx,
# the instances and the simulator all listen on 127.0.0.1.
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

# start_instance I: starts instance I on its port and waits until it answers.
start_instance() {
    local i=$1
    QIMO_LISTEN_ADDR=127.0.0.1 QIMO_PORT="${ports[$i]}" QIMO_ADMIN_ADDR="127.0.0.1:${admin_ports[$i]}" \
        "$build/qimo-api" >/dev/null 2>>"$work/instance$i.log" &
    instance_pids[$i]=$!
    started_pids+=($!)
    wait_until_serving "${ports[$i]}" "instance $i"
}

for i in 0 1 2; do start_instance "$i"; done

# The recipe with this run's ports; the listen port and the instance lines are the only changes.
nginx_port="$(free_port)"
sed -e "s/server 127.0.0.1:8981 /server 127.0.0.1:${ports[0]} /" \
    -e "s/server 127.0.0.1:8982 /server 127.0.0.1:${ports[1]} /" \
    -e "s/server 127.0.0.1:8983 /server 127.0.0.1:${ports[2]} /" \
    -e "s/listen 80;/listen 127.0.0.1:$nginx_port;/" \
    "$root/deploy/nginx/qimo-api.conf" >"$work/qimo-api.conf"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
    client_body_temp_path $work;
    proxy_temp_path $work;
    fastcgi_temp_path $work;
    uwsgi_temp_path $work;
    scgi_temp_path $work;
    log_format served '\$status \$upstream_addr';
    access_log $work/access.log served;
    include $work/qimo-api.conf;
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
started_pids+=($!)
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
    sleep 0.05
done

url="http://127.0.0.1:$nginx_port/api/goodsTemplate?token=t&itemId=680012345"
stream_pids=()
for s in $(seq "$streams"); do
    (
        while [ ! -e "$work/stop" ]; do
            curl -s -o /dev/null -w '%{http_code}\n' "$url" || true
        done >"$work/stream$s"
    ) &
    stream_pids+=($!)
done

sleep "$gap"
for i in 0 1 2; do
    kill -TERM "${instance_pids[$i]}"
    wait "${instance_pids[$i]}" 2>/dev/null || true
    start_instance "$i"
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
