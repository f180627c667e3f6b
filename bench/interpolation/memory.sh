#!/usr/bin/env bash
# Memory: peak resident size of `vantera-interp --retime` doubling the frame rate of a stream
# (1080p unless a size is given), for a short and a four times longer stream. Flat means nothing grows with the stream.
# ffmpeg's minterpolate on the same streams is shown beside it.
# usage: bench/interpolation/memory.sh [BUILD_DIR] [SHORT_FRAMES] [WIDTHxHEIGHT]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
short="${2:-40}"
size="${3:-1920x1080}"
width="${size%x*}"
height="${size#*x}"
cmake --build "$build" --target vantera-interp vantera-bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
for frames in "$short" $((4 * short)); do
  "$build/bench/vantera-bench" plan doubling "$frames" "$width" "$height" > "$work/plan.json"
  ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=${size}:rate=25" -frames:v "$frames" \
    -f rawvideo -pix_fmt rgba64le - |
    /usr/bin/time -v -o "$work/tool.time" "$build/vantera-interp" --retime "$work/plan.json" 2>/dev/null >/dev/null
  /usr/bin/time -v -o "$work/peer.time" ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=${size}:rate=25" \
    -frames:v "$frames" -vf "minterpolate=fps=50:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1" -f null -
  printf '%s, %4d frames in: vantera-interp --retime peak %6d MiB, ffmpeg minterpolate peak %6d MiB\n' \
    "$size" "$frames" $(( $(peak "$work/tool.time") / 1024 )) $(( $(peak "$work/peer.time") / 1024 ))
done
