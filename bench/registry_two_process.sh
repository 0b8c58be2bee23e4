#!/usr/bin/env bash
# Two processes doing 5,000 mixed registry reads and writes each on one machine at once: both must finish
# without an error (a "database is locked" would surface as a failed call). Usage: $0 BUILD_DIR
set -euo pipefail
build=${1:-build}
probe="$build/bin/platform_probe"
tool="$build/bin/vandrel-machine"
[ -x "$probe" ] && [ -x "$tool" ] || { echo "skipped: build platform_probe and vandrel-machine first"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" create "$dir/m" --profile minimal >/dev/null
export VANDREL_MACHINE="$dir/m"
start=$(date +%s.%N)
"$probe" reg-stress 'SOFTWARE\TwoProcess' a 5000 >"$dir/a.log" 2>&1 & pa=$!
"$probe" reg-stress 'SOFTWARE\TwoProcess' b 5000 >"$dir/b.log" 2>&1 & pb=$!
status=0
wait $pa || { echo "process a failed: $(cat "$dir/a.log")"; status=1; }
wait $pb || { echo "process b failed: $(cat "$dir/b.log")"; status=1; }
end=$(date +%s.%N)
ops=$((2 * 5000 * 3)) # each round: a write, its read-back, a read of the other's value (plus key work)
echo "two processes x 5000 rounds: $(echo "$end - $start" | bc) s wall, about $ops calls, status $status"
exit $status
