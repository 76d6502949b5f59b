#!/usr/bin/env bash
# What idle keep-alive connections cost the service: opens N connections, sends one cheap request
# on each (so each has been read, answered and kept alive), leaves them idle, and reports the
# service's resident memory, descriptors and threads before and with them, and the cost of one;
# then, with them still held, how long a fresh client takes for a cheap answer (connect, request,
# whole answer; one client after another), as the median and 99th percentile.
#   bench/idle_connections.sh [connections] [fresh-clients]   (default 5000 and 2000)
# QIMO_BENCH_BINARY=path runs another build (an older commit's) the same way.
source "$(dirname "$0")/common.sh"
count="${1:-$(sized 5000 20)}"
fresh="${2:-$(sized 2000 20)}"
need_build qimo-api
ulimit -n $((count * 2 + 1000))

export QIMO_PORT
QIMO_PORT="$(free_port)"
start_service

before_rss="$(rss_kb "$service_pid")"
before_fds="$(fd_count "$service_pid")"
echo "before: $before_rss kB resident, $before_fds descriptors, $(thread_count "$service_pid") threads"

make_work_dir
ready="$work/ready"
# The client holds the connections open until its standard input closes.
client="$(cat <<'EOF'
import socket, sys
port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
request = b"GET /api/goodsTemplate HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    held.append(s)
answered = 0
for s in held:
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        body += s.recv(4096)
    answered += head.startswith(b"HTTP/1.1 400")
with open(ready, "w") as f:
    f.write(f"{answered}\n")
sys.stdin.read()
EOF
)"
exec 3> >("$bench_python" -c "$client" "$QIMO_PORT" "$count" "$ready")
for _ in $(seq 600); do
    [ -s "$ready" ] && break
    sleep 0.1
done
sleep 1
with_rss="$(rss_kb "$service_pid")"
with_fds="$(fd_count "$service_pid")"
echo "answered 400 and kept alive: $(cat "$ready") of $count"
echo "with them idle: $with_rss kB resident, $with_fds descriptors, $(thread_count "$service_pid") threads"
awk -v a="$before_rss" -v b="$with_rss" -v n="$count" \
    'BEGIN { printf "per idle connection: %.2f kB resident\n", (b - a) / n }'

probe="$(cat <<'EOF'
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /api/goodsTemplate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
took = []
for _ in range(count):
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(request)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    took.append(time.perf_counter() - start)
    s.close()
    if not data.startswith(b"HTTP/1.1 400"):
        sys.exit("unexpected answer: " + repr(data[:40]))
took.sort()
print(f"a fresh client's cheap answer with them held ({count} clients): "
      f"p50 {took[len(took) // 2] * 1000:.3f} ms, p99 {took[int(len(took) * 0.99)] * 1000:.3f} ms")
EOF
)"
"$bench_python" -c "$probe" "$QIMO_PORT" "$fresh"
exec 3>&-
