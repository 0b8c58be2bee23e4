#!/usr/bin/env bash
# The main job on the built-in demo machine and server: creates the demo machine on first use and shows
# what it is, then starts the reference server with the demo catalog and runs the whole scan against it:
# server test, driver database update, inventory and matching, the list of driver packages to offer, and
# the download of those packages with their paths and sizes.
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
    echo "== Server test page: $(curl -fsS "$VANDREL_SERVER/test/")"
    echo
    echo "== Driver database"
    "$bin/vandrel-cli" update-db
    echo
    echo "== Scan"
    "$bin/vandrel-cli" scan
    echo
    echo "== Download"
    "$bin/vandrel-cli" download
}
export -f steps
export bin
./scripts/demo-server.sh "$build" -- bash -c steps
