# Shared by the load scripts: build paths, starting the simulator and the service, reading a
# process's figures from /proc, and stopping exactly the processes a script started.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QIMO_BENCH_BUILD:-$root/build/release}"
started_pids=()
work=""
# QIMO_BENCH_SMOKE=1 is the smoke run CTest makes of every bench (label bench): tiny sizes, a
# second or two, to show that the script still starts, runs and prints its figures. It builds
# nothing: ctest runs beside the build directory the binaries come from.
smoke="${QIMO_BENCH_SMOKE:-0}"

# sized FULL SMOKE: a default size, FULL for a measurement, SMOKE in a smoke run.
sized() {
    if [ "$smoke" = 1 ]; then echo "$2"; else echo "$1"; fi
}

stop_started() {
    local pid
    for pid in "${started_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$work" ]; then rm -rf "$work"; fi
}
trap stop_started EXIT

# make_work_dir: sets work to a folder of this run's own, removed at exit.
make_work_dir() {
    work="$(mktemp -d)"
}

# need_build [TARGET...]: builds the release targets (qimo-api, qimo-simulator and qimo-burst when
# none is named) unless every one is there already; a smoke run only checks that they are.
need_build() {
    local targets=("$@") target
    [ ${#targets[@]} -gt 0 ] || targets=(qimo-api qimo-simulator qimo-burst)
    for target in "${targets[@]}"; do
        if [ ! -x "$build/$target" ]; then
            if [ "$smoke" = 1 ]; then
                echo "smoke run: $build/$target is not built" >&2
                exit 1
            fi
            (cd "$root" && cmake --preset release >/dev/null &&
                cmake --build --preset release --target "${targets[@]}" >/dev/null)
            return
        fi
    done
}

# Debian's interpreter for the Python clients (standard library only): a python3 found first in
# PATH may be a version manager's shim that takes a second to start.
bench_python=/usr/bin/python3
[ -x "$bench_python" ] || bench_python=python3

free_port() {
    "$bench_python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
        echo $((20000 + RANDOM % 20000))
}

# start_simulator ARGS...: starts the peers and exports the settings they print.
start_simulator() {
    local env_file
    env_file="$(mktemp)"
    "$build/qimo-simulator" "$@" >"$env_file" 2>/dev/null &
    started_pids+=($!)
    for _ in $(seq 100); do
        grep -q SIMULATOR_READY "$env_file" && break
        sleep 0.1
    done
    set -a
    # shellcheck disable=SC1090
    . "$env_file"
    set +a
    rm -f "$env_file"
}

# wait_until_serving PORT WHAT: returns once http://127.0.0.1:PORT/ answers (within 10 s);
# otherwise says "WHAT did not start" and ends the script.
wait_until_serving() {
    for _ in $(seq 200); do
        curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
        sleep 0.05
    done
    echo "$2 did not start" >&2
    exit 1
}

# start_service [COMMAND...]: starts qimo-api on $QIMO_PORT with the exported settings, run
# through COMMAND when one is given (prlimit ...); sets service_pid. QIMO_BENCH_BINARY names
# another build of it (an older commit's, to compare with).
start_service() {
    # The admin listener only when asked for: its default port may be taken by another service.
    QIMO_ADMIN_ADDR="${QIMO_ADMIN_ADDR:-}" "$@" "${QIMO_BENCH_BINARY:-$build/qimo-api}" >/dev/null 2>"${SERVICE_LOG:-/dev/null}" &
    service_pid=$!
    started_pids+=("$service_pid")
    wait_until_serving "$QIMO_PORT" service
}

# CPU seconds (user + system) a process has used so far.
cpu_seconds() {
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($14 + $15) / hz }' "/proc/$1/stat"
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
thread_count() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

peak_rss_mb() {
    awk '/VmHWM/ { printf "%.1f\n", $2 / 1024 }' "/proc/$1/status"
}

# forget_started PID: a process the script has already waited for; it must not be signalled at
# exit, since its number may belong to another process by then.
forget_started() {
    local pid kept=()
    for pid in "${started_pids[@]}"; do
        [ "$pid" = "$1" ] || kept+=("$pid")
    done
    started_pids=("${kept[@]}")
}

# start_service_nofile LIMIT: start_service with the open-file limit lowered for the service alone,
# so the script's own clients are not held to it. The service raises its soft limit to the hard
# one, so both are set.
start_service_nofile() {
    start_service prlimit --nofile="$1:$1"
}

# admin_metric SERIES: the value of one series (name with its labels, as /metrics writes it) from
# the admin listener at QIMO_ADMIN_ADDR; empty when it is not there.
admin_metric() {
    curl -s --max-time 5 "http://$QIMO_ADMIN_ADDR/metrics" | awk -v series="$1" '$1 == series { print $2 }'
}

# log_count TEXT FILE: lines of FILE holding TEXT (0 when none or no file).
log_count() {
    local n
    n="$(grep -c -F -- "$1" "$2" 2>/dev/null)" || true
    echo "${n:-0}"
}

# admin_metric_sum PATTERN: the sum of every /metrics series whose name and labels match the awk
# regular expression PATTERN (0 when none does), e.g. '^qimo_upstream_exchanges_total\{'.
admin_metric_sum() {
    curl -s --max-time 5 "http://$QIMO_ADMIN_ADDR/metrics" |
        awk -v pattern="$1" '$1 !~ /^#/ && $1 ~ pattern { sum += $2 } END { printf "%d\n", sum }'
}

# stop_service PID: stops one service this script started and forgets it, so that the next can
# start on a quiet machine.
stop_service() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    forget_started "$1"
}

# start_nginx_recipe PORT1 PORT2 PORT3 [SED-EXPRESSION...]: nginx with the recipe
# deploy/nginx/qimo-api.conf, the three instance ports put in and listening on a free loopback
# port (sets nginx_port and nginx_pid), each further expression applied to the recipe as well. Needs make_work_dir;
# the access log ($work/access.log) holds the status and the instance address(es) tried per request.
start_nginx_recipe() {
    local edits=(-e "s/server 127.0.0.1:8981 /server 127.0.0.1:$1 /" \
        -e "s/server 127.0.0.1:8982 /server 127.0.0.1:$2 /" \
        -e "s/server 127.0.0.1:8983 /server 127.0.0.1:$3 /")
    shift 3
    local extra
    for extra in "$@"; do edits+=(-e "$extra"); done
    nginx_port="$(free_port)"
    sed "${edits[@]}" -e "s/listen 80;/listen 127.0.0.1:$nginx_port;/" \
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
    nginx_pid=$!
    started_pids+=("$nginx_pid")
    wait_until_serving "$nginx_port" nginx
}

# start_instance PORT ADMIN-PORT LOG: one qimo-api of a fleet behind nginx, bound to loopback, with
# the exported settings and its admin listener; waits until it answers and sets instance_pid.
start_instance() {
    QIMO_LISTEN_ADDR=127.0.0.1 QIMO_PORT="$1" QIMO_ADMIN_ADDR="127.0.0.1:$2" \
        "$build/qimo-api" >/dev/null 2>>"$3" &
    instance_pid=$!
    started_pids+=("$instance_pid")
    wait_until_serving "$1" "the instance on port $1"
}
