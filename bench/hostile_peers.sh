#!/usr/bin/env bash
# Figures for hostile peers (not a test): a proxy-list service streaming 3 GB of lines, and a
# seller answer of about 10 MB gzip that inflates to 10 GB. Prints for each the time from the
# limit being reached to the 500 answer, and the service's peak resident memory. Then the answers
# that never end (a chunk-size line, a trailer, interim heads, a flood of fields, a reason phrase,
# a proxy's answer to CONNECT), at the default head limit and at 16 MiB: time to the 500, memory
# before, at its peak and after.
# Usage: bench/hostile_peers.sh [limit-bytes]   (16777216 by default; release build)
set -euo pipefail
cd "$(dirname "$0")/.."
limit="${1:-16777216}"
cmake --preset release >/dev/null
cmake --build --preset release --target qimo-api qimo-hostile-peer -j "${BUILD_JOBS:-2}" >/dev/null
peer=build/release/qimo-hostile-peer
api=build/release/qimo-api
"$peer" "$api" list $((3 * 1000 * 1000 * 1000)) "$limit"
"$peer" "$api" gzip $((10 * 1000 * 1000 * 1000)) "$limit"
"$peer" "$api" shapes
"$peer" "$api" shapes 16777216
