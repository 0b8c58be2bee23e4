#!/bin/sh
# Screenshots of every page of the main window: the program against the demo server on a temporary demo
# machine, off-screen, one PNG per page in BUILD/screenshots/ and the high-DPI set (scale 2) in
# BUILD/screenshots/scale2/.
set -eu
BUILD=${1:-build}
cmake --build "$BUILD" --target screenshots_tests
out=$(cd "$BUILD" && pwd)/screenshots
VANDREL_SCREENSHOT_DIR="$out" "$BUILD/bin/screenshots_tests"
VANDREL_SCREENSHOT_DIR="$out/scale2" QT_SCALE_FACTOR=2 "$BUILD/bin/screenshots_tests"
echo "screenshots in $out and $out/scale2"
