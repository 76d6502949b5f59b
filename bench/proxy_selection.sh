#!/usr/bin/env bash
# Time to pick a proxy from a list of proxies that are all unknown to the health registry, so
# every one is probed (five at a time); each probe is answered after the given delay.
#   bench/proxy_selection.sh [list-size] [probe-delay-ms]   (default 12, 200)
source "$(dirname "$0")/common.sh"
size="${1:-$(sized 12 3)}"
need_build
start_simulator --list-size "$size" --probe-delay-ms "${2:-$(sized 200 20)}"
export QIMO_PORT
QIMO_PORT="$(free_port)"
start_service
# Listed entries are host:port, which never match a health record, so every request probes.
url="http://127.0.0.1:$QIMO_PORT/api/outGetImageByIsbn?token=t&isbn=9787020002207&proxyType=TAIL_PROXY&machineCode=$SIMULATOR_MACHINE_CODE"
curl -s -o /dev/null -w "first request (all $size probed): %{time_total} s\n" "$url"
curl -s -o /dev/null -w "second request: %{time_total} s\n" "$url"
