#!/usr/bin/env bash
# Soak test, outside the normal test run: builds solkav and the soak
# program (in BUILD, default build), then streams MIB (default 256) MiB of
# random bytes from the line with a capture open and checks the screen and
# the capture byte for byte.
#
#   tests/soak/run.sh [MIB] [START]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target soak
"$build/soak" "$@"
