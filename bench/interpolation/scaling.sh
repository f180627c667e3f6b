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
doublingInputs "$width" "$height" "$frames" "$work"
printf 'frames in: %d, frames out: %d (%s)\n' "$frames" $((2 * frames - 1)) "$size"
for _ in $(seq "$pairs"); do
  single=$(doublingSeconds "$one" "$work")
  multi=$(doublingSeconds "$several" "$work")
  printf 'cores %s: %.2f s, cores %s: %.2f s, scaling %.2fx\n' "$one" "$single" "$several" "$multi" \
    "$(echo "$single / $multi" | bc -l)"
done | tee "$work/pairs.txt"
middle=$(sed 's/.*scaling \([0-9.]*\)x/\1/' "$work/pairs.txt" | median)
printf 'median scaling over %d pairs: %sx\n' "$pairs" "$middle"
