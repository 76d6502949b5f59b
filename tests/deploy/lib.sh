# Shared by the deployment tests: skipping, free loopback ports, waiting for an answer.
# A test that cannot get its tool exits with 77, which CTest reports as skipped (SKIP_RETURN_CODE).

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps image)"
    done
}

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# http_status URL [CURL-ARGS...]: the status code of a GET (000 when nothing answered).
http_status() {
    local url=$1
    shift
    curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" "$url" || true
}

# wait_for_status URL STATUS SECONDS: returns once URL answers STATUS, or fails after SECONDS.
wait_for_status() {
    local deadline=$((SECONDS + $3))
    while [ "$SECONDS" -lt "$deadline" ]; do
        [ "$(http_status "$1")" = "$2" ] && return 0
        sleep 0.1
    done
    return 1
}

# The network interfaces of this machine, one name a line: a container on the host's network
# creates none.
network_interfaces() { ls /sys/class/net | sort; }
