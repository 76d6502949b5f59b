#!/usr/bin/env bash
# Asks a built service a fixed set of questions on its public and admin ports, against the local
# marketplace simulator, and prints every answer (status line, headers, body) in a form two builds
# can be compared by: a refactoring that changes nothing a client, scraper or operator sees gives
# the same text.
#   tools/answers.sh BIN_DIR > answers.txt
# BIN_DIR holds qimo-api and qimo-simulator. Left out as they differ between any two runs: the
# Date and X-Request-Id headers and the request ids of recent failures, the simulator's ports,
# times (durations, uptime, start time, a proxy's last check and response time, a failure's
# time), the five-minute error share, and what depends on the order proxies
# are drawn in at random (their order).
set -euo pipefail
bin="$(cd "${1:?usage: tools/answers.sh BIN_DIR}" && pwd)"
port="${QIMO_ANSWERS_PORT:-18979}"
admin_port=$((port + 1))

work="$(mktemp -d /tmp/qimo-answers-XXXXXX)"
simulator_pid=""
service_pid=""
stop() {
    local pid
    for pid in $service_pid $simulator_pid; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $service_pid $simulator_pid; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap stop EXIT

"$bin/qimo-simulator" >"$work/simulator.env" 2>"$work/simulator.log" &
simulator_pid=$!
for _ in $(seq 100); do
    grep -q '^SIMULATOR_READY=' "$work/simulator.env" && break
    sleep 0.1
done
set -a
# shellcheck disable=SC1091
. "$work/simulator.env"
set +a
# One gateway: which of several a lookup draws is random, and so would be what the pages show.
QIMO_GATEWAY_HOSTS="${QIMO_GATEWAY_HOSTS%%,*}"
export QIMO_PORT="$port" QIMO_ADMIN_ADDR="127.0.0.1:$admin_port" QIMO_ISBN_CACHE_TTL=600

"$bin/qimo-api" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
done

api="http://127.0.0.1:$port/api"
admin="http://127.0.0.1:$admin_port"
gateway="proxyType=CALF_ELEPHANT_PROXY&username=$SIMULATOR_GATEWAY_USER&password=$SIMULATOR_GATEWAY_PASSWORD"
listed="proxyType=TAIL_PROXY&machineCode=$SIMULATOR_MACHINE_CODE"

# One question: METHOD URL [header]; the answer with its head, less what differs between runs.
ask() {
    local method="$1" url="$2"
    shift 2
    local shown="${url#http://127.0.0.1:}"
    shown="${shown//$port/PORT}"
    shown="${shown//$admin_port/ADMIN_PORT}"
    echo "### $method ${shown//$SIMULATOR_PROXY/SIMULATOR_PROXY}"
    local request=(-X "$method")
    [ "$method" = HEAD ] && request=(--head)
    { curl -sS -i --max-time 30 "${request[@]}" "$@" "$url" 2>&1 || true; } | tr -d '\r' | python3 -c '
import json, re, sys
# The simulator listens on ports of its own choosing.
text = re.sub(r"(127\.0\.0\.\d+):\d+", r"\1:P", sys.stdin.read())
head, _, body = text.partition("\n\n")
for line in head.splitlines():
    if not re.match(r"(?i)(date|x-request-id|content-length):", line):
        print(line)
print()
if body.startswith("{") and "uptimeSeconds" in body:
    page = json.loads(body)
    page.pop("uptimeSeconds", None)
    page.pop("startTime", None)
    # A share over a time window, which moves with when it was read.
    if "serverErrorShare5m" in page:
        page["serverErrorShare5m"] = "SHARE"
    for key in ("peerFailures", "recentFailures"):
        if key in page:
            page[key] = [{k: v for k, v in f.items() if k not in ("time", "requestId")}
                         for f in page[key]]
    page["proxies"] = sorted(
        json.dumps({k: v for k, v in p.items()
                    if not re.search("(?i)time|checked|latency|age", k)},
                   sort_keys=True)
        for p in page.get("proxies", []))
    print(json.dumps(page, sort_keys=True, ensure_ascii=False, indent=1))
elif "# TYPE" in body:
    # Names, labels and counts; the values of times left out.
    for line in sorted(body.splitlines()):
        if re.match(r"(qimo_http_request_duration_seconds|process_start_time_seconds|qimo_http_drain_seconds)", line):
            line = line.rsplit(" ", 1)[0]
        print(line)
elif body.lstrip().startswith("<"):
    # The rows of proxies come in the order they were drawn in.
    lines = body.splitlines()
    rows = sorted(l for l in lines if l.startswith("<tr><td>127."))
    body = "\n".join([l for l in lines if not l.startswith("<tr><td>127.")] + rows)
    body = re.sub(r"(<td class=.id.>)[0-9a-f]+(</td>)", r"\1ID\2", body)
    body = re.sub(r"(<dd id=.error-share.[^>]*>)[^<]*", r"\1SHARE", body)
    print(re.sub(r"\d+(\.\d+)?\s*(ms|s|µs)\b|\d{4}-\d\d-\d\d[T ][\d:.Z+-]+", "T", body))
else:
    print(body)
'
}

ask GET "$api/goodsTemplate?token=demo-session&itemId=680012345"
ask GET "$api/goodsTemplate?token=demo-session&itemId=680012345&proxy=$SIMULATOR_PROXY"
ask GET "$api/goodsTemplate?token=demo-session"
ask GET "$api/goodsTemplate?token=demo-session&itemId=1&proxy=ftp://x"
ask POST "$api/goodsTemplate?token=demo-session&itemId=680012345"
ask HEAD "$api/goodsTemplate?token=demo-session&itemId=680012345"
ask GET "$api/outGetImageByIsbn?token=demo-session&isbn=9787020002207&$gateway"
ask GET "$api/outGetImageByIsbn?token=demo-session&isbn=9787020002207&$gateway"
ask GET "$api/outGetImageByIsbn?token=demo-session&isbn=9787020024759&$listed"
ask GET "$api/outGetImageByIsbn?token=demo-session&isbn=9787000000001&$gateway"
ask GET "$api/outGetImageByIsbn?token=demo-session&isbn=9787544253994&proxyType=CALF_ELEPHANT_PROXY&username=$SIMULATOR_GATEWAY_USER&password=wrong"
ask GET "$api/outGetImageByIsbn?token=demo-session&isbn=9787020002207&proxyType=NONE"
ask GET "$api/outGetImageByIsbn?isbn=9787020002207"
ask GET "http://127.0.0.1:$port/nowhere"
ask GET "$admin/healthz"
ask GET "$admin/readyz"
ask GET "$admin/status.json"
ask GET "$admin/status"
ask GET "$admin/metrics"
ask GET "$admin/nowhere"
