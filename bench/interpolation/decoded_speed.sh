#!/usr/bin/env bash
# Speed from decoded frames: doubling the frame rate with `vantera-interp --retime` against
# ffmpeg's minterpolate, both reading the same raw RGBA16 frames (testsrc2, decoded beforehand)
# from a file, both pinned to CPUS. The two sides alternate, one pair of runs after the other, and
# each pair gives a ratio: on a shared machine whose speed drifts, the pairs see the same machine
# and their median holds.
# usage: bench/interpolation/decoded_speed.sh [BUILD_DIR] [FRAMES] [WIDTHxHEIGHT] [CPUS] [PAIRS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
frames="${2:-40}"
size="${3:-1920x1080}"
cpus="${4:-0}"
pairs="${5:-3}"
width="${size%x*}"
height="${size#*x}"
source "$here/../lib.sh"
cmake --build "$build" --target vantera-interp vantera-bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
doublingInputs "$width" "$height" "$frames" "$work"
peer() {
  seconds sh -c "taskset -c '$cpus' ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt rgba64le -s '$size' -r 25 \
    -i '$work/frames.raw' -vf minterpolate=fps=50:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1 -f null -"
}
printf 'frames in: %d, frames out: %d (%s), cores: %s\n' "$frames" $((2 * frames - 1)) "$size" "$cpus"
for _ in $(seq "$pairs"); do
  ours=$(doublingSeconds "$cpus" "$work")
  theirs=$(peer)
  printf 'vantera-interp %.2f s, minterpolate %.2f s, speed-up %.1fx\n' "$ours" "$theirs" \
    "$(echo "$theirs / $ours" | bc -l)"
done | tee "$work/pairs.txt"
middle=$(sed 's/.*speed-up \([0-9.]*\)x/\1/' "$work/pairs.txt" | median)
printf 'median speed-up over %d pairs: %sx\n' "$pairs" "$middle"
