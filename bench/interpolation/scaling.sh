#!/usr/bin/env bash
# Scaling: doubling the frame rate of decoded frames read from a file with
# `vantera-interp --retime`, on one core against several, so that no decoder shares the cores.
# The two runs alternate, one pair after the other, and each pair gives a ratio: on a shared
# machine whose speed drifts, the pairs see the same machine and their median holds.
# usage: bench/interpolation/scaling.sh [BUILD_DIR] [FRAMES] [WIDTHxHEIGHT] [ONE_CORE] [CORES] [PAIRS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
frames="${2:-40}"
size="${3:-1920x1080}"
one="${4:-0}"
several="${5:-0-7}"
pairs="${6:-5}"
width="${size%x*}"
height="${size#*x}"
source "$here/../lib.sh"
cmake --build "$build" --target vantera-interp vantera-bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
rawFrames testsrc2 "$width" "$height" "$frames" rgba64le "$work/frames.raw"
bench plan doubling "$frames" "$width" "$height" --end-with-copy > "$work/plan.json"
run() {
  seconds sh -c "taskset -c '$1' '$build/vantera-interp' --retime '$work/plan.json' < '$work/frames.raw' 2>/dev/null > /dev/null"
}
printf 'frames in: %d, frames out: %d (%s)\n' "$frames" $((2 * frames - 1)) "$size"
for _ in $(seq "$pairs"); do
  single=$(run "$one")
  multi=$(run "$several")
  printf 'cores %s: %.2f s, cores %s: %.2f s, scaling %.2fx\n' "$one" "$single" "$several" "$multi" \
    "$(echo "$single / $multi" | bc -l)"
done | tee "$work/pairs.txt"
median=$(sed 's/.*scaling \([0-9.]*\)x/\1/' "$work/pairs.txt" | sort -n | awk '{r[NR] = $1} END {print r[int((NR + 1) / 2)]}')
printf 'median scaling over %d pairs: %sx\n' "$pairs" "$median"
