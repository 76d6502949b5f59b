#!/usr/bin/env bash
# Requests per second for the cheapest answer (GET /api/goodsTemplate without parameters: the 400
# envelope), side by side with nginx on loopback returning the same fixed body.
#   bench/wrk_vs_nginx.sh [seconds]
source "$(dirname "$0")/common.sh"
seconds="${1:-$(sized 10 1)}"
need_build

export QIMO_PORT="$(free_port)"
start_service
body="$(curl -s "http://127.0.0.1:$QIMO_PORT/api/goodsTemplate")"

nginx_dir="$(mktemp -d)"
nginx_port="$(free_port)"
printf '%s\n' "$body" >"$nginx_dir/body.json"
cat >"$nginx_dir/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $nginx_dir;
    proxy_temp_path $nginx_dir;
    fastcgi_temp_path $nginx_dir;
    uwsgi_temp_path $nginx_dir;
    scgi_temp_path $nginx_dir;
    server {
        listen 127.0.0.1:$nginx_port;
        root $nginx_dir;
        default_type application/json;
        location / { try_files /body.json =404; }
    }
}
CONF
nginx -c "$nginx_dir/nginx.conf" -p "$nginx_dir" &
started_pids+=($!)
sleep 0.5

run() { wrk -t2 -c64 -d"${seconds}s" "$1" | awk '/Requests\/sec/ { print $2 }'; }
ours="$(run "http://127.0.0.1:$QIMO_PORT/api/goodsTemplate")"
theirs="$(run "http://127.0.0.1:$nginx_port/api/goodsTemplate")"
echo "qimo-api: $ours req/s"
echo "nginx:    $theirs req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio:    %.2f\n", a / b }'
