#!/usr/bin/env bash
# Room at a cap of two when one connection may never be closed: client A sends a whole POST head
# whose body never comes, client B a head that never ends (closable once past the grace), then
# client C asks for a cheap answer; A first, then B first, TRIES times each. Prints how long C
# waited for its answer and what /readyz said meanwhile: C should be answered within a second,
# and readiness should say 503 whenever C waited longer than the grace (250 ms): once B's head is
# past the grace it is closed at the next look (every 62.5 ms), so a C still waiting 100 ms past
# the grace waits with nothing closable, and /readyz must say so.
#   bench/room_stall.sh [tries] [header-timeout-seconds]   (default 6 and 8)
# QIMO_BENCH_BINARY=path runs another build (an older commit's) the same way.
source "$(dirname "$0")/common.sh"
tries="${1:-$(sized 6 1)}"
header_timeout="${2:-8}"
need_build qimo-api
export QIMO_PORT QIMO_ADMIN_ADDR QIMO_MAX_CONNECTIONS=2 QIMO_HEADER_TIMEOUT="$header_timeout"
QIMO_PORT="$(free_port)"
QIMO_ADMIN_ADDR="127.0.0.1:$(free_port)"
start_service

client="$(cat <<'EOF'
import socket, sys, threading, time, urllib.request, urllib.error
port, admin, tries = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
# A smoke run asks only that C is answered: its times mean nothing on a busy machine.
smoke = sys.argv[4] == "1"
grace = 0.25
settled = grace + 0.1

def readyz():
    try:
        with urllib.request.urlopen(f"http://{admin}/readyz", timeout=2) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return 0

def open_count():
    with urllib.request.urlopen(f"http://{admin}/metrics", timeout=2) as r:
        for line in r.read().decode().splitlines():
            if line.startswith("qimo_http_connections "):
                return int(float(line.split()[1]))
    return -1

def client_a():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/goodsTemplate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n")
    return s

def client_b():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/goodsTemplate HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    return s

failures = 0
for order in ("A first", "B first"):
    for attempt in range(1, tries + 1):
        for _ in range(100):
            if open_count() == 0:
                break
            time.sleep(0.05)
        first, second = (client_a, client_b) if order == "A first" else (client_b, client_a)
        held = [first()]
        time.sleep(0.05)
        held.append(second())
        time.sleep(0.05)
        seen = []
        done = threading.Event()
        def watch():
            while not done.is_set():
                seen.append((time.perf_counter(), readyz()))
                time.sleep(0.05)
        start = time.perf_counter()
        watcher = threading.Thread(target=watch)
        watcher.start()
        c = socket.create_connection(("127.0.0.1", port))
        c.settimeout(30)
        c.sendall(b"GET /api/goodsTemplate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        try:
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        waited = time.perf_counter() - start
        done.set()
        watcher.join()
        answered = data.startswith(b"HTTP/1.1 400")
        after_grace = [status for at, status in seen if at - start > settled]
        ok = answered and (smoke or waited < 1.0)
        if not smoke and any(status != 503 for status in after_grace):
            ok = False
        failures += not ok
        during = sorted(set(status for _, status in seen))
        print(f"{order}, try {attempt}: C {'answered' if answered else 'NOT answered'} after "
              f"{waited:.3f} s; /readyz while C waited: {during or '-'}, "
              f"past the grace: {sorted(set(after_grace)) or '-'}"
              f"{'' if ok else '  <-- FAILED'}", flush=True)
        for s in held + [c]:
            s.close()
print(f"{2 * tries - failures} of {2 * tries} tries as they should be")
sys.exit(1 if failures else 0)
EOF
)"
"$bench_python" -c "$client" "$QIMO_PORT" "$QIMO_ADMIN_ADDR" "$tries" "$smoke"
