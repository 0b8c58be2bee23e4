#!/usr/bin/env bash
# Holds the folders to their dependency order by reading every #include "folder/..." line.
#
# The layers, lowest first. A folder may include its own headers and those of any layer below it, never
# one above: the lower layers stay usable (and testable) without what is built on them, and where a lower
# layer must call a higher one it takes a hook (as TCoreHooks does). Folders on one line are one layer
# and may not include each other.
#
#   base        text, encodings, date-times, hashing, Base64, the in-memory INI reader; no OS calls
#   platform    one interface per Windows facility; platform/sim is the simulated backend
#   core        start-up, settings and folders, logging, file/process/archive utilities, texts
#   driverinfo  INF parser, catalogs and signatures, vendors
#   driverdb    the local driver database
#   devices     device access layer and inventory
#   net         transport, database updater, downloads, statistics, reports, driver queries
#   install     runners, snapshots and status files, restore points, the installation pipeline, repair
#   scan        matching, the result model, the scan thread
#   backup      backup sets and restore
#   ui          the Qt windows and pages
#   cliutil     the command-line conventions the programs share
#   app vntray scheduler stub64 cli server tools      the programs: thin mains over the libraries
#   tests bench fuzz                                  may use everything, each other included
#
# Only platform itself, the machine tool (tools), the reference server's demo catalog (server) and the
# tests, benchmarks and fuzz targets see the simulated backend (platform/sim): nothing else may know which backend runs,
# nor call what only that backend has (platform/sim/Host.h: host paths, program bitness), even
# through a declaration of its own. Inside those, the interface (platform/*.h and the code both backends
# share), the Windows backend and the conformance suite stay backend-neutral: they build for Windows too.
#
# Usage: scripts/check-layers.sh [ROOT]   (exit 1 and one line per offending #include)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

layers=(
    "base"
    "platform"
    "core"
    "driverinfo"
    "driverdb"
    "devices"
    "net"
    "install"
    "scan"
    "backup"
    "ui"
    "cliutil"
    "app vntray scheduler stub64 cli server tools"
    "tests bench fuzz"
)
sim_allowed="platform tools server tests bench fuzz"
neutral='^(platform/[^/]+|platform/win32/.*|tests/platform/conformance/.*)$'

top=$(( ${#layers[@]} - 1 ))
rank_table=""
for i in "${!layers[@]}"; do
    for folder in ${layers[$i]}; do
        rank_table+="$folder=$i "
    done
done

files=$(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' 2>/dev/null ||
    find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||')
[ -n "$files" ] || exit 0

# shellcheck disable=SC2086
grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' $files | awk -v ranks="$rank_table" -v simok="$sim_allowed" -v neutral="$neutral" -v top="$top" '
BEGIN {
    n = split(ranks, pairs, " ")
    for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); rank[kv[1]] = kv[2] }
    m = split(simok, s, " ")
    for (i = 1; i <= m; i++) sim[s[i]] = 1
    bad = 0
}
{
    # file:line:text
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    line = rest; sub(/:.*/, "", line)
    text = substr(rest, length(line) + 2)
    target = text; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
    from = file; sub(/\/.*/, "", from)
    to = target; sub(/\/.*/, "", to)
    if (!(from in rank)) {
        printf "%s:%s: folder \"%s\" is not in the layer table of scripts/check-layers.sh\n", file, line, from
        bad = 1; next
    }
    if (!(to in rank)) {
        if (from == "tests" || from == "bench" || from == "fuzz") next  # their own support headers
        printf "%s:%s: includes \"%s\": folder \"%s\" is not in the layer table\n", file, line, target, to
        bad = 1; next
    }
    if (to != from && rank[from] != top && rank[to] >= rank[from]) {
        why = rank[to] == rank[from] ? "a folder of the same layer" : "a higher layer"
        printf "%s:%s: includes \"%s\": %s includes %s (%s)\n", file, line, target, from, to, why
        bad = 1
    }
    if (target ~ /^platform\/sim\// && !(from in sim)) {
        printf "%s:%s: includes \"%s\": only %s may see the simulated backend\n", file, line, target, simok
        bad = 1
    } else if (target ~ /^platform\/sim\// && file ~ neutral) {
        printf "%s:%s: includes \"%s\": the interface, the Windows backend and the conformance suite build for either backend\n", file, line, target
        bad = 1
    }
}
END { exit bad }
' || status=1

sim_only='\b(ToHostPath|ToWindowsPath|ProgramBitness|SetCurrentProcessBitnessForTesting)[[:space:]]*\('
# shellcheck disable=SC2086
for f in $(grep -lE "$sim_only" $files || true); do
    folder="${f%%/*}"
    why="only $sim_allowed may use the simulated backend"
    case " $sim_allowed " in *" $folder "*)
        [[ "$f" =~ $neutral ]] || continue
        why="the interface, the Windows backend and the conformance suite build for either backend" ;;
    esac
    grep -noE "$sim_only" "$f" | while IFS=: read -r line call; do
        echo "$f:$line: calls ${call%%[[:space:](]*}: $why"
    done
    status=1
done
exit "${status:-0}"
