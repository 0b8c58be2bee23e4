#!/usr/bin/env bash
# Starts vandrel-server on a free loopback port with the demo catalog (built on first use into
# demo-catalog/), prints its URL and stops it on exit.
#
#   scripts/demo-server.sh BUILD                 serve until Ctrl-C
#   scripts/demo-server.sh BUILD -- CMD [ARGS]   run CMD with VANDREL_SERVER (the base URL vandrel-cli reads)
#                                                and VANDREL_SERVER_PORT set, then stop the server; exits
#                                                with CMD's status
set -euo pipefail
build=${1:-build}
shift || true
bin="$build/bin"
catalog=${VANDREL_DEMO_CATALOG:-$PWD/demo-catalog}

# A catalog older than the server program that makes it is made anew, so a changed demo shows.
if [ ! -f "$catalog/catalog.db" ] || [ "$bin/vandrel-server" -nt "$catalog/catalog.db" ]; then
    echo "Building the demo catalog in $catalog"
    rm -rf "$catalog"
    "$bin/vandrel-server" catalog demo --out "$catalog"
fi

out=$(mktemp)
"$bin/vandrel-server" serve --catalog "$catalog" --listen 127.0.0.1:0 >"$out" &
pid=$!
cleanup() {
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -f "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The first line of its output is the chosen port.
for _ in $(seq 1 100); do
    [ -s "$out" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "vandrel-server did not start" >&2; exit 1; }
    sleep 0.1
done
port=$(head -n 1 "$out")
export VANDREL_SERVER_PORT="$port"
export VANDREL_SERVER="http://127.0.0.1:$port"
echo "Demo server: $VANDREL_SERVER (catalog $catalog)"

if [ "${1:-}" = "--" ]; then
    shift
    set +e
    "$@"
    status=$?
    set -e
    exit "$status"
fi
echo "Press Ctrl-C to stop."
wait "$pid"
