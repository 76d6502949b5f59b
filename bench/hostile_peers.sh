#!/usr/bin/env bash
# Figures for hostile peers (not a test): a proxy-list service streaming 3 GB of lines, and a
# seller answer of about 10 MB gzip that inflates to 10 GB. Prints for each the time from the
# limit being reached to the 500 answer, and the service's peak resident memory. Then the answers
# that never end (a chunk-size line, a trailer, interim heads, a flood of fields, a reason phrase,
# a proxy's answer to CONNECT), at the default head limit and at 16 MiB: time to the 500, memory
# before, at its peak and after.
# Usage: bench/hostile_peers.sh [limit-bytes]   (16777216 by default; release build)
# A smoke run (QIMO_BENCH_SMOKE=1) sends 1 MB against a 64 KiB limit, the shapes at the default
# head limit only, and builds nothing.
source "$(dirname "$0")/common.sh"
limit="${1:-$(sized 16777216 65536)}"
if [ "$smoke" != 1 ]; then
    (cd "$root" && cmake --preset release >/dev/null &&
        cmake --build --preset release --target qimo-api qimo-hostile-peer -j "${BUILD_JOBS:-2}" >/dev/null)
fi
need_build qimo-api qimo-hostile-peer
peer="$build/qimo-hostile-peer"
api="${QIMO_BENCH_BINARY:-$build/qimo-api}"
"$peer" "$api" list "$(sized $((3 * 1000 * 1000 * 1000)) 1000000)" "$limit"
"$peer" "$api" gzip "$(sized $((10 * 1000 * 1000 * 1000)) 1000000)" "$limit"
"$peer" "$api" shapes
# The same shapes at a higher limit: the smoke run has seen them once.
[ "$smoke" = 1 ] || "$peer" "$api" shapes 16777216
