#!/bin/sh
# Compares the package download (TDownloadThread: slot, transfer, SHA-256 check, status file) with the
# curl command on the same vandrel-server (loopback) in the same run:
#   one 200 MiB package: throughput at least 0.9x curl -o's;
#   three parallel downloads of it: together against three parallel curls.
# The package is a demo catalog's package whose file is replaced by 200 MiB of random bytes.
# Usage: bench/download_compare.sh BUILD_DIR
set -eu
build=${1:?usage: download_compare.sh BUILD_DIR}
bench="$build/bin/bench_package_download"
server="$build/bin/vandrel-server"
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 1; }
[ -x "$server" ] || { echo "missing $server" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed for the comparison" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-download-bench-XXXXXX")
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
"$server" catalog demo --no-hwdata --out "$work/cat" >/dev/null
set -- $(python3 - "$work/cat" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1] + "/catalog.db")
print(*db.execute("SELECT driver_id, file FROM packages ORDER BY size LIMIT 1").fetchone())
PY
)
id=$1
file="$work/cat/$2"
head -c 200M /dev/urandom > "$file"
size=$(stat -c %s "$file")
python3 - "$work/cat" "$id" "$size" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1] + "/catalog.db")
db.execute("UPDATE packages SET size=? WHERE driver_id=?", (int(sys.argv[3]), int(sys.argv[2])))
db.commit()
PY
sha=$(sha256sum "$file" | cut -d' ' -f1)
"$server" serve --catalog "$work/cat" --listen 127.0.0.1:0 > "$work/serve.out" 2>&1 &
pid=$!
for _ in $(seq 50); do grep -q "http://" "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/serve.out" | head -n 1)
[ -n "$url" ] || { echo "the server did not start" >&2; cat "$work/serve.out" >&2; exit 1; }
path="/downloads/$id/vandrel/?partner=Vandrel&version=5.0.319"
cat "$file" > /dev/null

. "$(dirname "$0")/table_lib.sh"
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
# curl by its own time_total, the client by the seconds it reports (request to checked file); process
# starts are left out on both sides.
curl_s() { curl -s -o "$work/curl.bin" -w '%{time_total}\n' "$url$path"; }
ours_s() { field "$("$bench" "$url" "$id" "$sha" "$size" "$1")" seconds; }
curl3_s() {
    _s=$(now)
    for i in 1 2 3; do curl -s -o "$work/curl$i.bin" "$url$path" & done
    wait
    _e=$(now)
    echo "$_e - $_s" | bc -l
}

mib=200
set -- $(pairs 5 "ours_s 1" "curl_s")
table_row "package download 200 MiB" "curl -o, same server" "$1" "$2" \
    "ours $(echo "$mib / $3" | bc -l | xargs printf '%.0f') MiB/s (SHA-256 check included), curl $(echo "$mib / $4" | bc -l | xargs printf '%.0f') MiB/s" \
    "<= 1.11 (0.9x throughput)"
set -- $(pairs 3 "ours_s 3" "curl3_s")
table_row "3 parallel package downloads" "3 parallel curl -o" "$1" "$2" \
    "ours $(echo "3 * $mib / $3" | bc -l | xargs printf '%.0f') MiB/s, curl $(echo "3 * $mib / $4" | bc -l | xargs printf '%.0f') MiB/s" \
    "<= 1.11 (0.9x throughput)"
