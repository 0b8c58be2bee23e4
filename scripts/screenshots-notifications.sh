#!/usr/bin/env bash
# Pictures of VNSchedule's five notification windows, as the user sees them, under
# BUILD/screenshots/notifications/ (off-screen Qt, no display needed).
#
# Usage: scripts/screenshots-notifications.sh [BUILD]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
cd "$root"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja
fi
cmake --build "$build" --target scheduler_notify_tests
QT_QPA_PLATFORM=offscreen "$build/bin/scheduler_notify_tests" --gtest_filter='Forms.Screenshots' >/dev/null
ls -1 "$build/screenshots/notifications/"*.png
