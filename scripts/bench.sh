#!/usr/bin/env bash
# Runs every benchmark binary of the build (bench_*), then any comparison scripts in bench/.
set -euo pipefail
build=${1:-build}
status=0
for b in "$build"/bin/bench_*; do
    [ -x "$b" ] || continue
    echo "=== $(basename "$b")"
    "$b" --benchmark_counters_tabular=true || status=1
done
for s in bench/*.sh; do
    [ -x "$s" ] || continue
    echo "=== $s"
    "$s" "$build" || status=1
done
exit $status
