#!/usr/bin/env bash
# One bench's smoke run under CTest (bench/smoke.cmake): runs COMMAND with QIMO_BENCH_SMOKE=1 and
# passes when it exits 0 and prints a line matching PATTERN (an extended regular expression), the
# kind of line its figures are on. Nothing is timed: the figures are made by hand.
#   bench/smoke.sh PATTERN COMMAND [ARG...]
set -uo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 PATTERN COMMAND [ARG...]" >&2
    exit 2
fi
pattern="$1"
shift
# A file, not a pipe: a process the bench left behind cannot hold the run open.
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
QIMO_BENCH_SMOKE=1 "$@" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
if [ "$status" -ne 0 ]; then
    echo "smoke run: $1 exited with status $status" >&2
    exit 1
fi
if ! grep -qE -- "$pattern" "$out"; then
    echo "smoke run: $1 printed no line matching: $pattern" >&2
    exit 1
fi
