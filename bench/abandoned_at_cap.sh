#!/usr/bin/env bash
# Requests abandoned at a small connection cap: COUNT goods-template requests at once through a
# proxy that accepts and closes after 1.5 s, the clients gone after 3 s, against a cap below COUNT.
# Afterwards the open-connection count must be 0 and fresh clients answered (once, a connection
# counted closed twice wrapped the count round and stopped the port for good).
#   bench/abandoned_at_cap.sh [count] [cap]   (default 20 16; the later round of fresh requests 10 s on)
source "$(dirname "$0")/common.sh"
count="${1:-$(sized 20 4)}"
cap="${2:-$(sized 16 2)}"
need_build qimo-api
export QIMO_PORT QIMO_ADMIN_ADDR QIMO_MAX_CONNECTIONS="$cap"
QIMO_PORT="$(free_port)"
QIMO_ADMIN_ADDR="127.0.0.1:$(free_port)"
start_service
"$bench_python" "$root/bench/front_clients.py" abandon "$QIMO_PORT" "${QIMO_ADMIN_ADDR##*:}" "$count" "$(sized 3 0.5)" "$(sized 10 0)"
