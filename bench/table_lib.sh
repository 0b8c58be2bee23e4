# Sourced by the comparison scripts of bench/ (not run by itself): paired timing and the rows of the
# summary table that scripts/bench.sh prints at the end.

# now: seconds since the epoch with nanoseconds.
now() { date +%s.%N; }

# wall CMD...: wall seconds of one run of a command, its output discarded.
wall() {
    _s=$(now); "$@" >/dev/null 2>&1; _e=$(now)
    echo "$_e - $_s" | bc -l
}

# pairs N "CMD_A" "CMD_B": runs the two commands (each a string that prints its own seconds, or is timed
# with `wall`) alternately N times, A B then B A, and prints "MEDIAN_RATIO MIN_RATIO MEDIAN_A MEDIAN_B",
# the ratios being A / B of each pair.
pairs() {
    _n=$1; _a=$2; _b=$3; _list=""
    _i=0
    while [ "$_i" -lt "$_n" ]; do
        if [ $((_i % 2)) -eq 0 ]; then
            _ta=$(eval "$_a"); _tb=$(eval "$_b")
        else
            _tb=$(eval "$_b"); _ta=$(eval "$_a")
        fi
        _list="$_list$_ta $_tb
"
        _i=$((_i + 1))
    done
    printf '%s' "$_list" | awk '
        { a[NR] = $1; b[NR] = $2; r[NR] = $1 / $2 }
        function median(v, n,   i, j, t, w) {
            for (i = 1; i <= n; i++) w[i] = v[i]
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (w[j] < w[i]) { t = w[i]; w[i] = w[j]; w[j] = t }
            return n % 2 ? w[(n + 1) / 2] : (w[n / 2] + w[n / 2 + 1]) / 2
        }
        END {
            m = r[1]; for (i = 2; i <= NR; i++) if (r[i] < m) m = r[i]
            printf "%.2f %.2f %.6f %.6f\n", median(r, NR), m, median(a, NR), median(b, NR)
        }'
}

# table_row MEASURE ANCHOR MEDIAN_RATIO MIN_RATIO VALUE GOAL: one row of the summary table, appended to
# $VANDREL_BENCH_TABLE (set by scripts/bench.sh) or printed.
table_row() {
    if [ -n "${VANDREL_BENCH_TABLE:-}" ]; then
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >> "$VANDREL_BENCH_TABLE"
    else
        printf '%s | %s | median %s | min %s | %s | goal %s\n' "$@"
    fi
}
