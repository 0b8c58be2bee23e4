#!/usr/bin/env bash
# The main job on the built-in demo machine: creates the machine on first use and shows what it is.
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
