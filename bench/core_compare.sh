#!/bin/sh
# Compares the core benchmarks with the reference tools on the same files in the same run:
#   MD5/SHA-1 of a 256 MiB file against md5sum/sha1sum (goal: at least 0.9x their throughput);
#   extraction of a 100 MiB 7z (LZMA2, made by 7zz) against `7zz x` (goal: at least 0.7x its speed,
#   peak memory below the dictionary size + 64 MiB).
# Wall time on both sides, alternately in the same run; rows of the summary table (bench/table_lib.sh).
# The logger's figures are paired in bench_table.
# Usage: bench/core_compare.sh BUILD_DIR
set -eu
build=${1:?usage: core_compare.sh BUILD_DIR}
bench="$build/bin/bench_core"
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 1; }
command -v 7zz >/dev/null || { echo "7zz is needed for the comparison" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-core-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
# 256 MiB of incompressible data for the hashes; 100 MiB of programs (compressible, like driver
# packages) for the archive.
head -c 256M /dev/urandom > "$work/data.bin"
: > "$work/part"
for f in /usr/bin/* /usr/lib/x86_64-linux-gnu/*.so*; do
    [ -f "$f" ] && cat "$f" >> "$work/part"
    [ "$(stat -c %s "$work/part")" -ge 104857600 ] && break
done
truncate -s 100M "$work/part"
(cd "$work" && 7zz a -t7z -m0=LZMA2 -mx5 data.7z part >/dev/null && rm part)
# "Method = LZMA2:24" names a dictionary of 2^24 bytes.
dict=$(7zz l -slt "$work/data.7z" | sed -n 's/^Method = LZMA2:\([0-9]*\).*/\1/p' | head -1)
dict_mib=$(( (1 << dict) / 1048576 ))

. "$(dirname "$0")/table_lib.sh"
cat "$work/data.bin" > /dev/null

# Wall seconds per iteration of one of our benchmarks, run in its own process (the same file, read
# the same way as the tool reads it; the tool's process start, about 1 ms, is inside its figure).
ours() {
    VANDREL_BENCH_DATA="$work" "$bench" --benchmark_filter="^$1(/|\$)" --benchmark_format=csv 2>/dev/null |
        awk -F, -v name="$1" 'NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); c[h] = i } }
            $1 ~ name { t = $(c["real_time"]); u = $(c["time_unit"]); gsub(/"/, "", u)
                        print t / (u == "ms" ? 1e3 : u == "us" ? 1e6 : u == "ns" ? 1e9 : 1) }'
}
set -- $(pairs 5 "ours BM_Md5File" "wall md5sum '$work/data.bin'")
table_row "MD5 256 MiB" "md5sum, same file" "$1" "$2" "ours $(printf %.2f "$3") s, md5sum $(printf %.2f "$4") s" \
    "<= 1.11 (0.9x throughput)"
set -- $(pairs 5 "ours BM_Sha1File" "wall sha1sum '$work/data.bin'")
table_row "SHA-1 256 MiB" "sha1sum, same file" "$1" "$2" "ours $(printf %.2f "$3") s, sha1sum $(printf %.2f "$4") s" \
    "<= 1.11 (0.9x throughput)"
# Extraction alone in its process, so the peak memory is the extraction's.
peak() {
    VANDREL_BENCH_DATA="$work" "$bench" --benchmark_filter='Extract7z' --benchmark_format=csv 2>/dev/null |
        awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); c[h] = i } }
                 /BM_Extract7z/ { print $(c["peak_rss_MiB"]) }'
}
set -- $(pairs 3 "ours BM_Extract7z" "wall sh -c \"rm -rf '$work/x' && 7zz x -y -o'$work/x' '$work/data.7z'\"")
rm -rf "$work/x"
table_row "7z extraction 100 MiB" "7zz x, same archive" "$1" "$2" \
    "ours $(printf %.2f "$3") s, peak $(peak) MiB (goal < $dict_mib + 64)" "<= 1.43 (0.7x speed)"
