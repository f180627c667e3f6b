#!/usr/bin/env bash
# Small fast objects: textured balls of 10-16 px moving 24-40 px per frame pair over slowly panning
# backgrounds (each Middlebury a.png and two synthetic ones). The engine (phase 0.5), ffmpeg's
# minterpolate and a plain blend, scored by PSNR (8-bit sRGB, R G B, peak 255) in a window around
# each ball's halfway place (its box grown by 4 px, and 64x64 centred on it), balls found whole
# (window >= 30 dB), and over the whole frame. Beside
# them the exact warp of each ball's disc alone pasted into the truth (the resampling ceiling) and
# the engine's frame from the true motion instead of its own estimate.
# usage: bench/interpolation/fast_objects.sh [BUILD_DIR] [DATA_DIR] [WIDTHxHEIGHT] [KEEP_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
data="${2:-$here/../../../shared/data/interp-middlebury}"
size="${3:-640x480}"
cmake --build "$build" --target vantera-bench >/dev/null
if [ -n "${4:-}" ]; then
  scenes="$4"
  mkdir -p "$scenes"
else
  scenes="$(mktemp -d)"
  trap 'rm -rf "$scenes"' EXIT
fi
# Without the reference data only the synthetic backgrounds are used.
"$build/bench/vantera-bench" fast-objects render "$data" "$scenes" "${size%x*}" "${size#*x}" >/dev/null
for scene in "$scenes"/*/; do
  # a, b, b, b at 1 fps doubled to 2 fps: output frame 2 lies halfway between a and b (the
  # filter holds back its last frames, hence the repeats).
  for i in 1 2 3 4; do ln -sf "$scene$([ $i = 1 ] && echo a || echo b).png" "$scene/in$i.png"; done
  ffmpeg -nostdin -loglevel error -y -framerate 1 -start_number 1 -i "$scene/in%d.png" \
    -vf "minterpolate=fps=2:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1" -pix_fmt rgb24 "$scene/out%d.png"
  mv "$scene/out2.png" "$scene/minterp.png"
  rm -f "$scene"/out*.png "$scene"/in*.png
done
"$build/bench/vantera-bench" fast-objects score "$scenes"
