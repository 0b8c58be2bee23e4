#!/bin/sh
# Compares the core benchmarks with the reference tools on the same files in the same run:
#   MD5/SHA-1 of a 256 MiB file against md5sum/sha1sum (goal: at least 0.9x their throughput);
#   extraction of a 100 MiB 7z (LZMA2, made by 7zz) against `7zz x` (goal: at least 0.7x its speed,
#   peak memory below the dictionary size + 64 MiB);
#   XLog.Info from 4 threads (goal: median at most 2 us per call).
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

# Seconds of the fastest of three runs of a command.
best() {
    b=""
    for _ in 1 2 3; do
        s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
        t=$(echo "$e - $s" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}
cat "$work/data.bin" > /dev/null
md5=$(best md5sum "$work/data.bin")
sha1=$(best sha1sum "$work/data.bin")
x7=$(best sh -c "rm -rf '$work/x' && 7zz x -y -o'$work/x' '$work/data.7z'")
rm -rf "$work/x"

out=$(VANDREL_BENCH_DATA="$work" "$bench" --benchmark_filter='Md5|Sha1' --benchmark_format=csv 2>/dev/null)
ours_md5=$(echo "$out" | awk -F, '/BM_Md5File/ {print $4/1000}')
ours_sha1=$(echo "$out" | awk -F, '/BM_Sha1File/ {print $4/1000}')
# Extraction alone in its process, so the peak memory is the extraction's.
ext=$(VANDREL_BENCH_DATA="$work" "$bench" --benchmark_filter='Extract7z' --benchmark_format=csv 2>/dev/null)
col() { echo "$ext" | awk -F, -v name="$1" 'NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); c[h] = i } }
    /BM_Extract7z/ { print $(c[name]) }'; }
ours_x=$(echo "$(col real_time) / 1000" | bc -l)
peak=$(col peak_rss_MiB)
log=$("$bench" --benchmark_filter='XLogInfo' 2>/dev/null | grep -E '_median')

ratio() { echo "scale=2; $1 / $2" | bc -l; }
echo "MD5   256 MiB: ours ${ours_md5}s  md5sum ${md5}s   throughput ratio $(ratio "$md5" "$ours_md5") (goal >= 0.9)"
echo "SHA-1 256 MiB: ours ${ours_sha1}s  sha1sum ${sha1}s  throughput ratio $(ratio "$sha1" "$ours_sha1") (goal >= 0.9)"
echo "7z x  100 MiB: ours ${ours_x}s  7zz x ${x7}s  speed ratio $(ratio "$x7" "$ours_x") (goal >= 0.7)"
echo "      dictionary: ${dict_mib} MiB; peak RSS of the extraction process: ${peak} MiB (goal < ${dict_mib} + 64)"
echo "XLog.Info, 4 threads (time per call, median of 5 runs):"
echo "$log"
