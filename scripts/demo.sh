#!/usr/bin/env bash
# The main job on the built-in demo machine and server: creates the demo machine on first use and shows
# what it is, then starts the reference server with the demo catalog, takes the machine's device inventory
# and asks the server about the update information for the machine's OS and its test page.
set -euo pipefail
build=${1:-build}
bin="$build/bin"
machine=${VANDREL_MACHINE:-$PWD/demo-machine}
export VANDREL_MACHINE="$machine"

if [ ! -f "$machine/profile.json" ]; then
    echo "Creating the demo machine in $machine"
    "$bin/vandrel-machine" create "$machine" --profile demo
fi
"$bin/vandrel-machine" info

steps() {
    set -e
    echo
    echo "== Device inventory"
    "$bin/vandrel-cli" inventory
    echo
    echo "== Server test page: $(curl -fsS "$VANDREL_SERVER_URL/test/")"
    echo "== Update information for 10_64:"
    curl -fsS "$VANDREL_SERVER_URL/10_64.json"
    echo
}
export -f steps
export bin
./scripts/demo-server.sh "$build" -- bash -c steps
