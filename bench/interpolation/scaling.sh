#!/usr/bin/env bash
# Scaling: doubling the frame rate of decoded frames read from a file with
# `vantera-interp --retime`, on one core against several, so that no decoder shares the cores.
# Each run is repeated and the fastest taken.
# usage: bench/interpolation/scaling.sh [BUILD_DIR] [FRAMES] [WIDTHxHEIGHT] [ONE_CORE] [CORES] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
frames="${2:-40}"
size="${3:-1920x1080}"
one="${4:-0}"
several="${5:-0-7}"
runs="${6:-3}"
width="${size%x*}"
height="${size#*x}"
source "$here/../lib.sh"
cmake --build "$build" --target vantera-interp vantera-bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
rawFrames testsrc2 "$width" "$height" "$frames" rgba64le "$work/frames.raw"
bench plan doubling "$frames" "$width" "$height" --end-with-copy > "$work/plan.json"
fastest() {
  local best="" t
  for _ in $(seq "$runs"); do
    t=$(seconds sh -c "taskset -c '$1' '$build/vantera-interp' --retime '$work/plan.json' < '$work/frames.raw' 2>/dev/null > /dev/null")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best="$t"; fi
  done
  echo "$best"
}
single=$(fastest "$one")
multi=$(fastest "$several")
printf 'frames in: %d, frames out: %d (%s)\n' "$frames" $((2 * frames - 1)) "$size"
printf 'cores %-8s %.2f s\ncores %-8s %.2f s\nscaling: %.1fx\n' "$one:" "$single" "$several:" "$multi" \
  "$(echo "$single / $multi" | bc -l)"
