#!/usr/bin/env bash
# Soak test, outside the normal test run: builds solkav (in BUILD, default
# build) and the soak program with g++ and the end-to-end harness, then
# streams MIB (default 256) MiB of random bytes from the line with a
# capture open and checks the screen and the capture byte for byte.
#
#   tests/soak/run.sh [MIB] [START]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac

[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target solkav

g++ -std=c++20 -O2 -Wall -Wextra -I"$root/tests" -DSOLKAV_BIN="\"$build/solkav\"" \
    -o "$build/soak" "$root/tests/soak/soak.cpp" "$root/tests/e2e/harness.cpp" \
    -lgtest -lutil -pthread
"$build/soak" "$@"
