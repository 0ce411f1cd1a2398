#!/bin/bash
# Runs the benchmark on a Release build and keeps the table in
# bench/results/latest.txt.
#
#   bench/run.sh [--install-peers] [BUILD_DIR] [DRIVER OPTIONS...]
#
# --install-peers installs picocom, tio, minicom and screen from the
# distribution's packages first (scripts/deps peers); without it the peers
# that are installed are measured and the others skipped. BUILD_DIR (default
# build-bench) holds solkav, bench/bench_relay and bench/solkav_bench.
# DRIVER OPTIONS go to solkav_bench: --only a,b  --size MiB  --samples N
# --idle S  --startup-runs N  --no-callgrind  --verbose  --keep  --repeats N
# --parts startup,idle,latency,receive,capture,watch,log,hex,stamp,lf,upload,
# callgrind,zmodem,sjis,
# loaded,short,hold,expect  --line-width N.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
install=0
build=build-bench
if [ "${1-}" = "--install-peers" ]; then
    install=1
    shift
fi
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    build=$1
    shift
fi

if [ $install = 1 ]; then
    "$here/../scripts/deps" peers
fi

for f in "$build/solkav" "$build/bench/bench_relay" "$build/bench/solkav_bench"; do
    if [ ! -x "$f" ]; then
        echo "run.sh: $f is missing; build first (make bench does)" >&2
        exit 1
    fi
done

mkdir -p "$here/results"
exec "$build/bench/solkav_bench" --solkav "$build/solkav" \
    --relay "$build/bench/bench_relay" --results "$here/results/latest.txt" "$@"
