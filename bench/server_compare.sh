#!/bin/sh
# The server's speed goals, measured in one run:
#   driver queries from 8 client threads: at least 5,000 answers/s (bench_server);
#   a 200 MiB download on loopback: at least 0.8x the throughput of nginx serving the same file
#   (nginx from Debian, started here on loopback with a generated configuration);
#   `vandrel-server catalog demo`: at most 60 s.
# Usage: bench/server_compare.sh BUILD_DIR
set -eu
build=${1:?usage: server_compare.sh BUILD_DIR}
server="$build/bin/vandrel-server"
[ -x "$server" ] || { echo "missing $server" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is needed for the comparison" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-server-bench-XXXXXX")
spid=""
npid=""
cleanup() {
    [ -n "$spid" ] && kill -TERM "$spid" 2>/dev/null && wait "$spid" 2>/dev/null
    [ -n "$npid" ] && kill -TERM "$npid" 2>/dev/null
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT

echo "== catalog demo (goal: <= 60 s)"
start=$(date +%s.%N)
"$server" catalog demo --out "$work/demo" 2>/dev/null
end=$(date +%s.%N)
demo_s=$(echo "$end - $start" | bc)
echo "catalog demo: ${demo_s} s"

echo "== driver queries (goal: >= 5000/s from 8 threads)"
VANDREL_BENCH_CATALOG="$work/demo" "$build/bin/bench_server" --benchmark_counters_tabular=true

echo "== 200 MiB download against nginx (goal: >= 0.8x)"
mkdir -p "$work/pk/redis" "$work/www"
head -c 200M /dev/urandom > "$work/www/VS140x64.exe"
ln "$work/www/VS140x64.exe" "$work/pk/redis/VS140x64.exe"
"$server" catalog build --packages "$work/pk" --out "$work/big" >/dev/null 2>&1
"$server" serve --catalog "$work/big" --listen 127.0.0.1:0 > "$work/serve.out" 2>/dev/null &
spid=$!
port=""
for _ in $(seq 1 100); do
    port=$(head -n 1 "$work/serve.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.1
done
nport=$(python3 -c "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
# Debian's defaults: sendfile on, as a stock nginx serves static files.
chmod 755 "$work"
cat > "$work/nginx.conf" <<NGINX
daemon off;
user $(id -un);
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    client_body_temp_path $work/nginx-tmp;
    proxy_temp_path $work/nginx-tmp;
    fastcgi_temp_path $work/nginx-tmp;
    uwsgi_temp_path $work/nginx-tmp;
    scgi_temp_path $work/nginx-tmp;
    server { listen 127.0.0.1:$nport; root $work/www; location /redis/ { alias $work/www/; } }
}
NGINX
mkdir -p "$work/nginx-tmp"
"$nginx" -c "$work/nginx.conf" -p "$work" 2>/dev/null &
npid=$!
sleep 0.5
best() { # fastest of 5 downloads, bytes per second
    b=0
    for _ in 1 2 3 4 5; do
        s=$(curl -s -o /dev/null -w '%{speed_download}' "$1")
        b=$(echo "if ($s > $b) $s else $b" | bc)
    done
    echo "$b"
}
if ! curl -sfI "http://127.0.0.1:$nport/redis/VS140x64.exe" >/dev/null; then
    echo "nginx did not serve the file:" >&2
    cat "$work/nginx-error.log" >&2
    exit 1
fi
ours=$(best "http://127.0.0.1:$port/redis/VS140x64.exe")
theirs=$(best "http://127.0.0.1:$nport/redis/VS140x64.exe")
echo "vandrel-server: $(echo "$ours / 1048576" | bc) MiB/s   nginx: $(echo "$theirs / 1048576" | bc) MiB/s   ratio: $(echo "scale=2; $ours / $theirs" | bc)"
. "$(dirname "$0")/table_lib.sh"
table_row "server download 200 MiB (best of 5, not paired)" "nginx, same file" \
    "$(echo "scale=2; $theirs / $ours" | bc)" "-" "$(echo "$ours / 1048576" | bc) MiB/s" "<= 1.25 (0.8x throughput)"
