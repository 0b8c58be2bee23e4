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
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
best_run() {
    b=""; line=""
    for _ in 1 2 3; do
        l=$("$bench" "127.0.0.1:$port" /big.bin "$1")
        t=$(field "$l" seconds)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; line=$l; fi
    done
    echo "$line"
}

mib=200
curl_s=$(best curl -s -o "$work/curl.bin" "http://127.0.0.1:$port/big.bin")
one=$(best_run 1)
three=$(best_run 3)
one_s=$(field "$one" seconds); three_s=$(field "$three" seconds)
echo "curl:             $(echo "$mib / $curl_s" | bc -l | xargs printf '%.0f') MiB/s"
echo "downloader (1):   $(field "$one" mibps) MiB/s, peak $(( $(field "$one" peak_kib) / 1024 )) MiB"
echo "downloader (3):   $(field "$three" mibps) MiB/s together, peak $(( $(field "$three" peak_kib) / 1024 )) MiB"
echo "ratio to curl:    $(echo "$curl_s / $one_s" | bc -l | xargs printf '%.2f') (goal >= 0.90)"
echo "3 parallel vs 1:  $(echo "3 * $one_s / $three_s" | bc -l | xargs printf '%.2f') (goal >= 0.90)"
