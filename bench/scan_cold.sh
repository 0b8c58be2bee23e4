#!/bin/sh
# A scan of the demo machine with a cold driver-query cache against vandrel-server on loopback: the
# driver queries per second and the share of devices that caused a query (from the server's access log).
# Usage: bench/scan_cold.sh BUILD_DIR
set -eu
build=${1:?usage: scan_cold.sh BUILD_DIR}
bin="$build/bin"
work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-scan-bench-XXXXXX")
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

catalog=${VANDREL_DEMO_CATALOG:-$work/catalog}
[ -f "$catalog/catalog.db" ] || "$bin/vandrel-server" catalog demo --out "$catalog" >/dev/null
"$bin/vandrel-server" serve --catalog "$catalog" --listen 127.0.0.1:0 --log "$work/access.log" >"$work/port" &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
export VANDREL_SERVER="http://127.0.0.1:$(head -n 1 "$work/port")"
export VANDREL_MACHINE="$work/machine"
"$bin/vandrel-machine" create "$VANDREL_MACHINE" --profile demo >/dev/null
"$bin/vandrel-cli" update-db >/dev/null

start=$(date +%s.%N)
"$bin/vandrel-cli" scan --json >"$work/result.json"
end=$(date +%s.%N)
queries=$(grep -c '/check-current/' "$work/access.log" || true)
devices=$(sed -n 's/^UniqueDevices=//p' "$VANDREL_MACHINE/drive_c/Users/User/AppData/Roaming/Vandrel/Devices.ini" | tr -d '\r')
packages=$(grep -c '"caption"' "$work/result.json" || true)
awk -v s="$start" -v e="$end" -v q="$queries" -v d="$devices" -v p="$packages" 'BEGIN {
    t = e - s
    printf "cold scan of the demo machine: %.2f s, %d devices, %d driver queries (%.0f%% of devices), %.1f queries/s over the whole scan, %d packages\n", t, d, q, (d > 0 ? 100 * q / d : 0), (t > 0 ? q / t : 0), p
}'
