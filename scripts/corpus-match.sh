#!/usr/bin/env bash
# Matching over the INF corpus, for comparing builds byte for byte:
#   scripts/corpus-match.sh OUT_JSON CLI...
# CLI... is the command to run, e.g. build/bin/vandrel-cli or
# "/usr/lib/wine/wine64 build-windows/bin/vandrel-cli.exe". Once (cached in $CORPUS_MATCH_WORK, default a
# temporary folder) it builds a catalog with one package per corpus INF, a Devices.ini of synthetic
# devices (the first hardware ID of each INF model, with an older driver installed) and the 10_64 driver
# database; then it serves the catalog on 127.0.0.1 and runs
#   CLI... --server URL match Devices.ini --database Drivers_new.db --os 10.0.19045-x64 --json > OUT_JSON
# from the work folder with bare names, so no path differs between the builds.
# Environment: CORPUS_MATCH_WORK, VANDREL_CORPORA, BUILD_DIR (the Linux build, default build/).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OUT_JSON CLI..." >&2; exit 2; }
out=$(realpath -m "$1")
shift
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/catalog-server.sh"
build=$(realpath "${BUILD_DIR:-$root/build}")
corpus=${VANDREL_CORPORA:-$root/../shared/corpora}
# A worktree stands one level deeper than the main checkout.
[ -n "${VANDREL_CORPORA:-}" ] || [ -d "$corpus" ] || corpus=$root/../../shared/corpora
corpus=$(realpath -m "$corpus")
server_bin=$build/bin/vandrel-server
linux_cli=$build/bin/vandrel-cli
max_devices=400
per_inf=6
[ -x "$server_bin" ] && [ -x "$linux_cli" ] || { echo "corpus-match: build vandrel-server and vandrel-cli in $build" >&2; exit 1; }
[ -d "$corpus" ] || { echo "corpus-match: no corpus at $corpus" >&2; exit 1; }

if [ -n "${CORPUS_MATCH_WORK:-}" ]; then
    work=$(realpath -m "$CORPUS_MATCH_WORK")
    mkdir -p "$work"
    keep=1
else
    work=$(mktemp -d)
    keep=0
fi
cleanup() {
    if [ -n "${server_pid:-}" ]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

# The inputs are rebuilt when the script or the corpus changed.
stamp=$( (cat "$0"; find "$corpus" -type f \( -iname '*.inf' \) -printf '%P %s\n' | LC_ALL=C sort) | sha256sum | cut -c1-64)
if [ "$(cat "$work/stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "corpus-match: building the inputs in $work" >&2
    rm -rf "$work/packages" "$work/catalog" "$work/Devices.ini" "$work/Drivers_new.db" "$work/stamp"
    mkdir -p "$work/packages"
    n=0
    while IFS= read -r -d '' inf; do
        n=$((n + 1))
        dir=$(printf '%s/packages/%04d' "$work" "$n")
        mkdir -p "$dir"
        cp "$inf" "$dir/"
    done < <(find "$corpus" -type f -iname '*.inf' -print0 | LC_ALL=C sort -z)
    "$linux_cli" inf parse "$work/packages" --os 10_64 --json >"$work/rows.jsonl" 2>/dev/null || true
    python3 - "$work/rows.jsonl" "$work/Devices.ini" "$max_devices" "$per_inf" <<'PY'
import datetime, json, sys
rows_file, out_file, max_devices, per_inf = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
classes = {  # class name -> class GUID, for the classes the corpus installs
    "net": "{4D36E972-E325-11CE-BFC1-08002BE10318}", "bluetooth": "{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}",
    "media": "{4D36E96C-E325-11CE-BFC1-08002BE10318}", "system": "{4D36E97D-E325-11CE-BFC1-08002BE10318}",
    "usb": "{36FC9E60-C465-11CF-8056-444553540000}", "hidclass": "{745A17A0-74D3-11D0-B6FE-00A0C91F5E1A}",
    "modem": "{4D36E96D-E325-11CE-BFC1-08002BE10318}", "ports": "{4D36E978-E325-11CE-BFC1-08002BE10318}",
    "smartcardreader": "{50DD5230-BA8A-11D1-BF5D-0000F805F530}", "display": "{4D36E968-E325-11CE-BFC1-08002BE10318}",
    "image": "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}", "hdc": "{4D36E96A-E325-11CE-BFC1-08002BE10318}",
    "scsiadapter": "{4D36E97B-E325-11CE-BFC1-08002BE10318}", "sdhost": "{A0A588A4-C46F-4B37-B7EA-C82FE89870C6}",
    "printer": "{4D36E979-E325-11CE-BFC1-08002BE10318}", "mouse": "{4D36E96F-E325-11CE-BFC1-08002BE10318}",
    "keyboard": "{4D36E96B-E325-11CE-BFC1-08002BE10318}", "netservice": "{4D36E974-E325-11CE-BFC1-08002BE10318}",
}
epoch = datetime.date(1899, 12, 30)
devices, seen = [], set()
for line in open(rows_file, encoding="utf-8"):
    line = line.strip()
    if not line:
        continue
    doc = json.loads(line)
    models = {}
    for r in doc.get("rows", []):
        hid = r.get("hid", "").strip()
        key = (r.get("modelSection", ""), r.get("description", ""), r.get("installSection", ""))
        if len(hid) < 3 or key in models or hid.upper() in seen:
            continue
        try:
            m, d, y = (int(x) for x in r.get("date", "").split("-"))
            date = datetime.date(y, m, d)
        except ValueError:
            continue
        models[key] = True
        seen.add(hid.upper())
        devices.append((r, hid, date))
        if len(models) >= per_inf:
            break
    if len(devices) >= max_devices:
        break
devices = devices[:max_devices]
lines = ["[Settings]", "Program=Vandrel", "Windows=10", "x64=1", "Version=2",
         f"TotalDevices={len(devices)}", f"UniqueDevices={len(devices)}", ""]
for i, (r, hid, date) in enumerate(devices, 1):
    installed = date - datetime.timedelta(days=400)
    raw = str((installed - epoch).days)
    cls = r.get("class", "")
    enum_key = hid.upper() + "\\5&CORPUS&0&" + str(i)
    provider = r.get("provider", "")
    lines += [f"[{i}]", f"DeviceDescRaw={r.get('description', '')}", f"DeviceDesc={r.get('description', '')}",
              f"ClassName={cls}", f"Class={cls}", f"EnumKey={enum_key}",
              f"ClassGUID={classes.get(cls.lower(), '')}", f"ClassKey={classes.get(cls.lower(), '')}\\{i:04d}",
              f"DriverDate={installed.strftime('%m-%d-%Y')}", f"DriverDateRaw={raw}", f"RegDriverDate={raw}",
              f"DevDriverDate={raw}", "DriverVersion=1.0.0.0", "RegDriverVersion=1.0.0.0",
              "DevDriverVersion=1.0.0.0", f"HardwareIDregular={hid}", "HardwareIDcompat=",
              f"DevProvider={provider}", f"RegProvider={provider}",
              f"DevManufacturer={r.get('manufacturer', '')}", f"RegManufacturer={r.get('manufacturer', '')}",
              f"InfPath=oem{i}.inf", f"InfSection={r.get('installSection', '')}", "IsConnected=1", "IsFailed=0",
              "NodeStatus=25190410", "NodeProblemNumber=0", ""]
open(out_file, "w", encoding="utf-8", newline="\r\n").write("\n".join(lines))
print(f"corpus-match: {len(devices)} devices", file=sys.stderr)
PY
    # The synthetic devices are the catalog's known devices too, so their device keys are in the database.
    "$server_bin" catalog build --packages "$work/packages" --out "$work/catalog" \
        --known-devices "$work/Devices.ini" --date 2026-12-01 >"$work/catalog-build.log" 2>&1 ||
        { cat "$work/catalog-build.log" >&2; exit 1; }
    (cd "$work" && 7zz e -y "catalog/databases/10_64/Drivers.7z" Drivers_new.db >/dev/null)
    echo "$stamp" >"$work/stamp"
fi

start_catalog_server "$server_bin" "$work/catalog" "$work/server.out"
[ -n "$port" ] || { echo "corpus-match: the server did not start" >&2; cat "$work/server.out" >&2; exit 1; }

# The Linux CLI gets a simulated machine of its own; a Windows CLI brings its own (the Wine prefix).
[ -d "$work/machine" ] || "$build/bin/vandrel-machine" create "$work/machine" --profile minimal >/dev/null
# The command runs from the work folder: its files named relative to here become absolute.
cli=()
for word in "$@"; do
    if [ -e "$word" ]; then cli+=("$(realpath "$word")"); else cli+=("$word"); fi
done
rc=0
(cd "$work" && VANDREL_MACHINE="$work/machine" "${cli[@]}" --server "http://127.0.0.1:$port" match Devices.ini \
    --database Drivers_new.db --os 10.0.19045-x64 --json) | tr -d '\r' >"$out" || rc=$?
python3 - "$out" "$rc" <<'PY'
import json, sys
doc = json.loads(open(sys.argv[1], encoding="utf-8").read())
packages = doc.get("packages", [])
devices = sum(len(p.get("devices", [])) for p in packages)
print(f"corpus-match: exit {sys.argv[2]}, {len(packages)} packages for {devices} devices", file=sys.stderr)
if sys.argv[2] != "0" or len(packages) < 20:
    sys.exit(1)
PY
