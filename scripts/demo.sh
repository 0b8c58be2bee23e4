#!/usr/bin/env bash
# The main job on the built-in demo machine and server: creates the demo machine on first use and shows
# what it is, then starts the reference server with the demo catalog and runs the whole scan against it:
# server test, driver database update, inventory and matching, the list of driver packages to offer, the
# download of those packages with their paths and sizes, a backup of the drivers the machine came with
# (the set listed), then the installation of one of them, verified, and a scan that no longer offers it.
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
    echo
    # Before anything changes: the drivers as they are, in a set of their own.
    echo "== Back up the installed drivers"
    "$bin/vandrel-cli" backup --description "before the demo's updates"
    echo
    echo "== Backup sets"
    "$bin/vandrel-cli" backups
    if ! "$bin/vandrel-cli" backups --json | grep -q '"damaged": false'; then
        echo "the backup set is not listed as sound" >&2
        return 1
    fi
    echo
    # The power management driver: one device, an INF package, no reboot.
    pkg=$("$bin/vandrel-cli" list --json |
        awk -F'"' '/"name": "Lenovo - PM Device"/ { found = 1 } found && /"package":/ { print $4; exit }')
    if [ -z "$pkg" ]; then
        echo "The scan offers no power management driver (installed already?); nothing to install."
        return 0
    fi
    echo "== Install the Lenovo power management driver ($pkg)"
    "$bin/vandrel-cli" install "$pkg" --yes
    echo
    echo "== Status"
    "$bin/vandrel-cli" status
    echo
    echo "== Scan again"
    "$bin/vandrel-cli" scan
    if "$bin/vandrel-cli" list --json | grep -q "\"$pkg\""; then
        echo "$pkg is still offered after its installation" >&2
        return 1
    fi
    echo "$pkg is installed and no longer offered."
}
export -f steps
export bin
./scripts/demo-server.sh "$build" -- bash -c steps
