#!/usr/bin/env bash
# Runs the Windows build under Wine (a Wine prefix of its own in the build tree, WINEDEBUG=-all):
#   1. the Windows test suites (ctest of the Windows build);
#   2. vandrel-cli.exe inventory --json lists Wine's devices;
#   3. vandrel-cli.exe inf parse and cat dump give the same JSON, byte for byte, as the Linux build on
#      every INF and catalog of the corpus (../shared/corpora), and so does match over a catalog and an
#      inventory made from the corpus (scripts/corpus-match.sh);
#   4. vandrel-cli.exe update-db and scan against the Linux vandrel-server on 127.0.0.1.
# Exits non-zero when any step fails.
#   scripts/windows-test.sh [windows-build] [linux-build]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/catalog-server.sh"
wbuild=$(realpath "${1:-$root/build-windows}")
lbuild=$(realpath "${2:-$root/build}")
corpus=${VANDREL_CORPORA:-$root/../shared/corpora}
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || { echo "windows-test: wine64 is missing (scripts/setup-deps.sh installs it)" >&2; exit 1; }
export WINEPREFIX=${WINEPREFIX:-$wbuild/wine}
export WINEDEBUG=-all
cli_exe=$wbuild/bin/vandrel-cli.exe
cli=$lbuild/bin/vandrel-cli
work=$(mktemp -d)
failed=()

cleanup() {
    [ -n "${server_pid:-}" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    "${wineserver:-/usr/lib/wine/wineserver}" -k 2>/dev/null
    [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A display of its own (when there is none) so that windows are really created, as on Windows.
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    [ -s "$work/display" ] && export DISPLAY=:$(head -n 1 "$work/display")
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== Creating the Wine prefix $WINEPREFIX"
    "$wine" wineboot -i >/dev/null 2>&1 </dev/null || true
fi
# One Wine server for every run below, and Wine's own services and desktop started here with no terminal
# or pipe: started by the first test instead, they would inherit its output and keep ctest waiting for
# them until the test's time-out.
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
"$wineserver" -p >/dev/null 2>&1 </dev/null || true
"$wine" wineboot >/dev/null 2>&1 </dev/null || true

winrun() { "$wine" "$@"; }

echo "== Windows test suites"
if ! (cd "$wbuild" && ctest --output-on-failure -j "${JOBS:-2}"); then
    failed+=("test suites")
fi

echo "== inventory --json under Wine"
if winrun "$cli_exe" inventory --json >"$work/inventory.json" 2>"$work/inventory.err" &&
    python3 - "$work/inventory.json" <<'PY'; then
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
doc = json.loads(text)
devices = doc.get("devices", []) if isinstance(doc, dict) else doc
assert len(devices) > 0, "no devices"
print(f"{len(devices)} devices")
PY
    :
else
    cat "$work/inventory.err" >&2
    failed+=("inventory")
fi

# Same command on both builds, from the file's folder and with its bare name, so that no path differs.
# Runs as "$0 --compare-one FILE" (in parallel, one per file); prints the difference when there is one.
compare_one() {
    local file=$1 dir base out cmd
    dir=$(dirname "$file")
    base=$(basename "$file")
    case "${file,,}" in
    *.cat) cmd=(cat dump) ;;
    *) cmd=(inf parse) ;;
    esac
    out=$(mktemp -d "$work/cmp.XXXXXX")
    (cd "$dir" && "$cli" "${cmd[@]}" "$base" --json >"$out/linux.json" 2>/dev/null)
    local try code
    # A second run only when the first differs: a Wine process that failed to start under load prints
    # nothing, while a real difference stays a difference.
    for try in 1 2; do
        (cd "$dir" && "$wine" "$cli_exe" "${cmd[@]}" "$base" --json 2>"$out/windows.err" </dev/null |
            tr -d '\r' >"$out/windows.json"; exit "${PIPESTATUS[0]}")
        code=$?
        cmp -s "$out/linux.json" "$out/windows.json" && break
    done
    if [ "$try" = 2 ] && cmp -s "$out/linux.json" "$out/windows.json"; then
        echo "same after a second Wine run (${cmd[*]}): $file"
    elif [ "$try" = 2 ]; then
        echo "differs (${cmd[*]}): $file (Windows build's exit code $code)"
        diff <(head -c 2000 "$out/linux.json") <(head -c 2000 "$out/windows.json") | head -8
        head -c 600 "$out/windows.err"
        rm -rf "$out"
        return 1
    fi
    rm -rf "$out"
}
export -f compare_one
export wine cli cli_exe work

if [ -d "$corpus" ]; then
    echo "== inf parse and cat dump: Linux and Windows builds on $corpus"
    find "$corpus" -type f \( -iname '*.inf' -o -iname '*.inx' -o -iname '*.cat' \) -print0 | sort -z >"$work/files"
    total=$(tr -cd '\0' <"$work/files" | wc -c)
    xargs -0 -P "${JOBS:-2}" -I{} bash -c 'compare_one "$1" || echo "$1" >>"$work/differing"' _ {} <"$work/files"
    differing=0
    [ -f "$work/differing" ] && differing=$(wc -l <"$work/differing")
    echo "$total files, $differing differ"
    [ "$differing" = 0 ] || failed+=("corpus JSON")
    if [ -x "$root/scripts/corpus-match.sh" ]; then
        echo "== matching on the corpus: Linux and Windows builds"
        export CORPUS_MATCH_WORK=$work/match BUILD_DIR=$lbuild
        if "$root/scripts/corpus-match.sh" "$work/match-linux.json" "$cli" &&
            "$root/scripts/corpus-match.sh" "$work/match-windows.json" "$wine" "$cli_exe"; then
            tr -d '\r' <"$work/match-windows.json" >"$work/match-windows.lf.json"
            if cmp -s "$work/match-linux.json" "$work/match-windows.lf.json"; then
                echo "same JSON ($(wc -c <"$work/match-linux.json") bytes)"
            else
                diff <(head -c 3000 "$work/match-linux.json") <(head -c 3000 "$work/match-windows.lf.json") | head -12
                failed+=("matching JSON")
            fi
        else
            failed+=("matching")
        fi
    fi
else
    echo "== no corpus at $corpus: skipped"
fi

echo "== update-db and scan against vandrel-server"
catalog=$work/catalog
"$lbuild/bin/vandrel-server" catalog demo --out "$catalog" >/dev/null
start_catalog_server "$lbuild/bin/vandrel-server" "$catalog" "$work/server.out"
server=http://127.0.0.1:$port
if winrun "$cli_exe" --server "$server" update-db --json >"$work/update.json" 2>"$work/update.err"; then
    echo "update-db: $(tr -d '\r' <"$work/update.json" | head -c 300)"
else
    cat "$work/update.json" "$work/update.err" >&2
    failed+=("update-db")
fi
scan_rc=0
winrun "$cli_exe" --server "$server" scan --json >"$work/scan.json" 2>"$work/scan.err" || scan_rc=$?
# 0: nothing to offer or offers listed; anything else is a failure.
if [ "$scan_rc" = 0 ] && python3 -c 'import json,sys; json.loads(open(sys.argv[1],encoding="utf-8").read())' "$work/scan.json"; then
    echo "scan: $(tr -d '\r' <"$work/scan.json" | head -c 300)"
else
    echo "scan exit $scan_rc" >&2
    cat "$work/scan.json" "$work/scan.err" >&2
    failed+=("scan")
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "windows-test: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "windows-test: all passed"
