#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz) and runs each for
# SECONDS (default 30) over a copy of its starting corpus in fuzz/corpus/, so
# the tree stays as it is. Fails when any target crashes; the input that
# crashed it is kept in build-fuzz/artifacts/.
#
#   fuzz/run.sh [SECONDS]          FUZZ_BUILD=dir to build elsewhere
set -euo pipefail

seconds=${1:-30}
case $seconds in
'' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++}

if ! command -v "$cxx" >/dev/null; then
    echo "$0: $cxx not found (Debian: apt-get install clang libclang-rt-dev)" >&2
    exit 2
fi

targets=()
for f in "$root"/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$f" .cpp)")
done

mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DSOLKAV_FUZZ=ON \
    -DSOLKAV_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
    name=${t#fuzz_}
    work="$build/corpus/$name"
    rm -rf "$work"
    mkdir -p "$work"
    if [ -d "$root/fuzz/corpus/$name" ]; then
        cp -R "$root/fuzz/corpus/$name/." "$work/"
    fi
    echo "== $t: ${seconds}s over $(find "$work" -type f | wc -l) starting inputs"
    if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
        "$work" >"$build/$t.log" 2>&1; then
        grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' "$build/$t.log" || true
    else
        failed+=("$t")
        tail -n 60 "$build/$t.log"
        echo "== $t FAILED (log $build/$t.log)"
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s without a crash"
