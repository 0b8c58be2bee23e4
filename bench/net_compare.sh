#!/bin/sh
# Compares the downloader with the curl command on the same nginx (loopback) in the same run:
#   one 200 MiB file: throughput at least 0.9x curl's; peak memory of the downloader below 32 MiB
#   (file mode: no expected size, the body goes straight to the partial file);
#   three parallel downloads of it: together at least 0.9x the throughput of one.
# Usage: bench/net_compare.sh BUILD_DIR
set -eu
build=${1:?usage: net_compare.sh BUILD_DIR}
bench="$build/bin/bench_net_download"
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is needed for the comparison" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed for the comparison" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-net-bench-XXXXXX")
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/logs"
head -c 200M /dev/urandom > "$work/www/big.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $work/cb; proxy_temp_path $work/px; fastcgi_temp_path $work/fc;
    uwsgi_temp_path $work/uw; scgi_temp_path $work/sc;
    server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
"$nginx" -p "$work" -c "$work/nginx.conf" &
pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
cat "$work/www/big.bin" > /dev/null

. "$(dirname "$0")/table_lib.sh"
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
# Both sides are timed inside their process, from the request to the last byte on disk: curl by its
# own time_total, the downloader by the seconds it reports. Process starts are left out on both sides.
curl_s() { curl -s -o "$work/curl.bin" -w '%{time_total}\n' "http://127.0.0.1:$port/big.bin"; }
ours_s() { field "$("$bench" "127.0.0.1:$port" /big.bin "$1")" seconds; }
# One download of three at once, per file: (3 parallel) / (3 x one).
three_per_file() { echo "$(ours_s 3) / 3" | bc -l; }

mib=200
set -- $(pairs 5 "ours_s 1" "curl_s")
table_row "download 200 MiB" "curl, same nginx" "$1" "$2" \
    "ours $(echo "$mib / $3" | bc -l | xargs printf '%.0f') MiB/s, curl $(echo "$mib / $4" | bc -l | xargs printf '%.0f') MiB/s" \
    "<= 1.11 (0.9x throughput)"
set -- $(pairs 3 "three_per_file" "ours_s 1")
table_row "3 parallel downloads, per file" "one download" "$1" "$2" "" "<= 1.11 (together 0.9x one)"
peak=$(field "$("$bench" "127.0.0.1:$port" /big.bin 1)" peak_kib)
table_row "download peak memory" "-" "-" "-" "$((peak / 1024)) MiB" "< 32 MiB"
