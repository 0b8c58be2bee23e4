#!/usr/bin/env bash
# scripts/check-layers.sh on small trees of its own (no git, as in an unpacked source archive): each
# case is one file, the exit code the check must give and a piece of the line it must print.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

host_call=$'#include "platform/sim/Host.h"\nvoid f() { platform::ToHostPath("C:\\\\"); }'
own_decl=$'namespace platform { std::string ToWindowsPath(std::string_view); }\nauto w = platform::ToWindowsPath("/x");'

# file | expected exit code | expected text (empty: prints nothing) | content
cases=(
    "core/A.cpp|1|includes \"platform/sim/Host.h\": only|$host_call"
    "ui/A.cpp|1|ui/A.cpp:2: calls ToWindowsPath: only|$own_decl"
    "app/main.cpp|1|calls SetCurrentProcessBitnessForTesting: only|int main() { platform::SetCurrentProcessBitnessForTesting(32); }"
    "core/B.cpp|1|includes \"scan/Core.h\": core includes scan (a higher layer)|#include \"scan/Core.h\""
    "platform/Files.cpp|1|either backend|#include \"platform/sim/Paths.h\""
    "platform/Process.h|1|calls ProgramBitness: the interface|int ProgramBitness(const std::string& exeName);"
    "platform/win32/Files.cpp|1|either backend|$host_call"
    "tests/platform/conformance/files_test.cpp|1|either backend|#include \"platform/sim/Machine.h\""
    "platform/sim/Paths.cpp|0||$host_call"
    "tools/RegCommand.cpp|0||$host_call"
    "tests/core/archive_test.cpp|0||$host_call"
    "bench/core/bench_core.cpp|0||$host_call"
    "core/C.cpp|0||#include \"platform/Files.h\""
)

failed=0
for i in "${!cases[@]}"; do
    IFS='|' read -r file want text content <<<"${cases[$i]}"
    content="${cases[$i]#*|*|*|}"
    root="$work/$i"
    mkdir -p "$root/$(dirname "$file")"
    printf '%s\n' "$content" >"$root/$file"
    out=$("$check" "$root" 2>&1)
    got=$?
    if [ "$got" != "$want" ] || { [ -n "$text" ] && [[ "$out" != *"$text"* ]]; } ||
        { [ -z "$text" ] && [ -n "$out" ]; }; then
        echo "FAIL $file: exit $got (want $want), output:"
        echo "$out"
        failed=1
    fi
done
exit $failed
