#!/bin/sh
# vandrel-server against nginx under load, side by side in one run (alternating pairs; median and minimum
# of the rounds). Goals:
#   small files (a run-time installer, a package) at 64 connections: at least 0.8x nginx's requests/s;
#   driver queries at 64 connections: at least 5,000/s;
#   the database archive at 16 and 64 connections: about nginx's throughput;
#   200 keep-alive clients and 10,000 new connections (200 at a time): no failures.
# nginx serves the catalog folder itself, the files under the same paths where the layout allows.
# Usage: bench/server_load.sh BUILD_DIR [ROUNDS] [SECONDS]
#   VANDREL_BENCH_CATALOG=DIR uses an existing catalog instead of building the demo catalog.
set -eu
build=${1:?usage: server_load.sh BUILD_DIR [ROUNDS] [SECONDS]}
rounds=${2:-5}
secs=${3:-5}
server="$build/bin/vandrel-server"
[ -x "$server" ] || { echo "missing $server" >&2; exit 1; }
for tool in wrk ab sqlite3 curl; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup-deps.sh)" >&2; exit 1; }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is needed for the comparison" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-server-load-XXXXXX")
spid=""
npid=""
cleanup() {
    [ -n "$spid" ] && kill -TERM "$spid" 2>/dev/null && wait "$spid" 2>/dev/null
    [ -n "$npid" ] && kill -QUIT "$npid" 2>/dev/null && wait "$npid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

catalog=${VANDREL_BENCH_CATALOG:-}
if [ -z "$catalog" ]; then
    catalog="$work/catalog"
    "$server" catalog demo --out "$catalog" >/dev/null 2>&1
fi
free_port() { python3 -c "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }

"$server" serve --catalog "$catalog" --listen 127.0.0.1:0 > "$work/serve.out" 2>/dev/null &
spid=$!
sport=""
for _ in $(seq 1 100); do
    sport=$(head -n 1 "$work/serve.out" 2>/dev/null || true)
    [ -n "$sport" ] && break
    sleep 0.1
done
nport=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    open_file_cache max=10000 inactive=60s;
    default_type application/octet-stream;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    uwsgi_temp_path $work/nginx/tmp;
    scgi_temp_path $work/nginx/tmp;
    server { listen 127.0.0.1:$nport backlog=4096; root $catalog; location /answers/ { root $work; } }
}
NGINX
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off; user $(id -un);" 2>/dev/null &
npid=$!
sleep 0.5

S="http://127.0.0.1:$sport"
N="http://127.0.0.1:$nport"
package=$(cd "$catalog/packages" && ls | head -n 1)
# Driver queries rotate over real device keys; nginx serves the same answers as static files.
mkdir -p "$work/answers"
sqlite3 "$catalog/catalog.db" "SELECT device FROM keys WHERE os='10_64' ORDER BY device LIMIT 2000" > "$work/keys"
awk -v s="$S" -v d="$work/answers" '{ printf "url = \"%s/check-current/%s/10_64\"\noutput = \"%s/%s\"\n", s, $1, d, $1 }' \
    "$work/keys" > "$work/curl.cfg"
curl -s -K "$work/curl.cfg"
{
    echo "paths = {}"
    awk '{ printf "table.insert(paths, \"%s\")\n", $1 }' "$work/keys"
    cat <<'LUA'
prefix = "/check-current/"
suffix = "/10_64"
init = function(args) if args[1] then prefix = args[1]; suffix = "" end end
counter = 0
request = function()
    counter = counter + 1
    return wrk.format("GET", prefix .. paths[(counter % #paths) + 1] .. suffix)
end
LUA
} > "$work/queries.lua"

rate() { # requests/s of one wrk run; script arguments after the address
    wrk -t2 -c"$1" -d"${secs}s" "$2" $3 2>/dev/null | awk '/Requests\/sec/ { print $2 }'
}
mbps() {
    wrk -t2 -c"$1" -d"${secs}s" "$2" 2>/dev/null |
        awk '/Transfer\/sec/ { v = $2; u = substr(v, length(v) - 1); v = v + 0; if (u == "GB") v *= 1024; if (u == "KB") v /= 1024; print v }'
}
stats() { # median and minimum of the numbers on standard input
    sort -n | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "median %.0f  min %.0f", m, a[1] }'
}
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

compare() { # name, connections, server url, nginx url, measure, [server wrk args], [nginx wrk args]
    name=$1; c=$2; su=$3; nu=$4; measure=$5; sargs=${6:-}; nargs=${7:-}
    : > "$work/s"; : > "$work/n"
    for _ in $(seq 1 "$rounds"); do
        $measure "$c" "$su" "$sargs" >> "$work/s"
        $measure "$c" "$nu" "$nargs" >> "$work/n"
    done
    sm=$(median < "$work/s"); nm=$(median < "$work/n")
    printf '%-34s server: %s  nginx: %s  ratio %.2f\n' "$name" "$(stats < "$work/s")" "$(stats < "$work/n")" \
        "$(echo "$sm / $nm" | bc -l)"
}

echo "== $rounds alternating rounds of ${secs} s; requests/s unless MiB/s is said"
compare "small file (run-time installer)" 64 "$S/redis/VS140x64.exe" "$N/redis/VS140x64.exe" rate
compare "package ($(stat -c %s "$catalog/packages/$package") bytes)" 64 "$S/downloads/$package" \
    "$N/packages/$package" rate
compare "driver queries (nginx: static)" 64 "$S" "$N" rate "-s $work/queries.lua" "-s $work/queries.lua -- /answers/"
db=$(stat -c %s "$catalog/databases/10_64/Drivers.7z")
compare "database archive ($db bytes), MiB/s" 16 "$S/databases/10_64/Drivers.7z" "$N/databases/10_64/Drivers.7z" mbps
compare "database archive, MiB/s" 64 "$S/databases/10_64/Drivers.7z" "$N/databases/10_64/Drivers.7z" mbps

echo "== 200 keep-alive clients for ${secs} s"
wrk -t2 -c200 -d"${secs}s" "$S/test/" 2>/dev/null | grep -E "Requests/sec|Socket errors|Non-2xx" || echo "no errors"
echo "== 10,000 new connections, 200 at a time (ab)"
for url in "$S/test/" "$N/redis/VS140x64.exe"; do
    ab -q -n 10000 -c 200 "$url" 2>/dev/null |
        awk -v u="$url" '/Requests per second/ { r = $4 } /Failed requests/ { f = $3 } /Non-2xx/ { n = $3 }
                         / 99%/ { p = $2 } END { printf "%s: %s requests/s, %s failed, %s non-2xx, 99%% within %s ms\n", u, r, f, n + 0, p }'
done
