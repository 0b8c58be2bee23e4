#!/usr/bin/env bash
# Runs every benchmark binary of the build (bench_*), the paired measures (bench_table), then the
# comparison scripts in bench/, and prints one table at the end: every measure as a ratio to its anchor
# (both run alternately in the same run; median and minimum of the pairs), its value, and the goal.
# Usage: scripts/bench.sh [BUILD_DIR]   (VANDREL_BENCH_QUICK=1: fewer pairs, no 5,000-device scan)
set -euo pipefail
build=${1:-build}
status=0
table=$(mktemp "${TMPDIR:-/tmp}/vandrel-bench-table-XXXXXX")
trap 'rm -f "$table"' EXIT
export VANDREL_BENCH_TABLE="$table"
for b in "$build"/bin/bench_*; do
    [ -x "$b" ] || continue
    [ "$(basename "$b")" = bench_table ] && continue
    echo "=== $(basename "$b")"
    "$b" --benchmark_counters_tabular=true || status=1
done
if [ -x "$build/bin/bench_table" ]; then
    echo "=== bench_table"
    quick=()
    [ "${VANDREL_BENCH_QUICK:-0}" = 1 ] && quick=(--quick)
    "$build/bin/bench_table" "${quick[@]}" || status=1
fi
for s in bench/*.sh; do
    [ -x "$s" ] || continue
    echo "=== $s"
    "$s" "$build" || status=1
done
echo
echo "=== Summary: measure / anchor (lower is better; both run alternately, several pairs)"
{
    printf 'measure\tanchor\tratio median\tratio min\tvalue\tgoal\n'
    cat "$table"
} | awk -F '\t' '
    { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } rows = NR; cols = NF > cols ? NF : cols }
    END {
        for (r = 1; r <= rows; r++) {
            line = ""
            for (i = 1; i <= cols; i++) line = line sprintf("%-" w[i] "s", cell[r, i]) (i < cols ? " | " : "")
            print line
        }
    }'
exit $status
