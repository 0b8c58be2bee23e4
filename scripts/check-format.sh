#!/usr/bin/env bash
# Fails when a C++ file of ours is not as clang-format (the root .clang-format) would write it, so diffs
# stay about behaviour. `make format` rewrites the files.
# Usage: scripts/check-format.sh [ROOT]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
if ! command -v clang-format >/dev/null; then
    echo "clang-format is not installed (scripts/setup-deps.sh installs it)" >&2
    exit 1
fi
if ! out=$(git ls-files --cached --others --exclude-standard -z -- '*.cpp' '*.h' |
    xargs -0 -r clang-format --dry-run --Werror --ferror-limit=1 2>&1); then
    echo "$out" | grep -E ': error: ' | cut -d: -f1 | sort -u | sed 's/$/: not formatted/'
    echo "run 'make format' (clang-format $(clang-format --version | grep -oE '[0-9]+\.[0-9.]+' | head -1))" >&2
    exit 1
fi
