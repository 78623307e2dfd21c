#!/usr/bin/env bash
# Builds and runs the load benchmark on real nodes: one node and a three-node
# cluster of ostrel_testnode processes on 127.0.0.1, loaded from this machine.
# Prints rates, latencies and same-run ratios (medians of interleaved rounds).
#
#   bench/cluster_load.sh            (after scripts/bootstrap)
#
# Settings (environment): BUILD (build tree, default build-bench), THREADS
# (default 8), SECONDS_PER_CASE (default 3), ROUNDS (default 5), PAYLOAD
# (bytes, default 1024).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
log="${TMPDIR:-/tmp}/cluster_load_build.log"
{
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BENCH=ON &&
    cmake --build "$build" --target cluster_load ostrel_testnode
} >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
exec "$build/bench/cluster_load" --testnode "$build/src/kms/testnode/ostrel_testnode" \
  --threads "${THREADS:-8}" --seconds "${SECONDS_PER_CASE:-3}" --rounds "${ROUNDS:-5}" \
  --payload "${PAYLOAD:-1024}"
