#!/usr/bin/env bash
# Speed: doubling the frame rate of a clip with `vantera-interp --retime` against ffmpeg's
# minterpolate doing the same conversion on the same input. Both read the same encoded clip, so
# decoding costs both the same; the tool's side also pays the conversion to RGBA64 and back.
# With CPUS (a taskset list such as 0 or 0-7) every process of both sides runs on those cores.
# usage: bench/interpolation/speed.sh [BUILD_DIR] [FRAMES] [WIDTHxHEIGHT] [CPUS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
frames="${2:-40}"
size="${3:-1920x1080}"
cpus="${4:-}"
width="${size%x*}"
height="${size#*x}"
cmake --build "$build" --target vantera-interp vantera-bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
# A detailed moving test picture at 25 fps, kept lossless so both sides read the same frames.
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=${size}:rate=25" -frames:v "$frames" \
  -c:v ffv1 "$work/clip.mkv"
"$build/bench/vantera-bench" plan doubling "$frames" "$width" "$height" --end-with-copy > "$work/plan.json"
now() { date +%s.%N; }
start=$(now)
# The output is taken a frame at a time, as a host reading whole frames takes it, and counted.
"${pin[@]}" ffmpeg -nostdin -loglevel error -i "$work/clip.mkv" -f rawvideo -pix_fmt rgba64le - |
  "${pin[@]}" "$build/vantera-interp" --retime "$work/plan.json" 2>/dev/null |
  "${pin[@]}" dd of=/dev/null bs=$((width * height * 8)) 2> "$work/dd.log"
sed -n 's/^\([0-9]*\) bytes.*/\1/p' "$work/dd.log" > "$work/tool.bytes"
tool=$(echo "$(now) - $start" | bc)
start=$(now)
"${pin[@]}" ffmpeg -nostdin -loglevel error -i "$work/clip.mkv" \
  -vf "minterpolate=fps=50:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1" -f null -
peer=$(echo "$(now) - $start" | bc)
expected=$(( (2 * frames - 1) * width * height * 8 ))
[ "$(cat "$work/tool.bytes")" = "$expected" ] || { echo "tool wrote $(cat "$work/tool.bytes") bytes, expected $expected"; exit 1; }
printf 'frames in: %d, frames out: %d (%s), cores: %s\n' "$frames" $((2 * frames - 1)) "$size" "${cpus:-all}"
printf 'vantera-interp --retime: %.2f s\nffmpeg minterpolate:     %.2f s\nspeed-up: %.1fx\n' \
  "$tool" "$peer" "$(echo "$peer / $tool" | bc -l)"
