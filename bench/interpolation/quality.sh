#!/usr/bin/env bash
# Quality on the interpolation triplets: the engine (phase 0.5) against ffmpeg's minterpolate,
# both scored by the same PSNR measure (8-bit sRGB, R G B, peak 255).
# usage: bench/interpolation/quality.sh [BUILD_DIR] [DATA_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
data="${2:-$here/../../../shared/data/interp-middlebury}"
[ -d "$data" ] || { echo "no data at $data"; exit 1; }
cmake --build "$build" --target vantera-bench >/dev/null
peer="$(mktemp -d)"
trap 'rm -rf "$peer"' EXIT
for sequence in "$data"/*/; do
  name="$(basename "$sequence")"
  # a, b, b, b at 1 fps doubled to 2 fps: output frame 2 lies halfway between a and b (the
  # filter holds back its last frames, hence the repeats).
  mkdir "$peer/$name"
  for i in 1 2 3 4; do ln -s "$sequence/$([ $i = 1 ] && echo a || echo b).png" "$peer/$name/$i.png"; done
  ffmpeg -nostdin -loglevel error -framerate 1 -start_number 1 -i "$peer/$name/%d.png" \
    -vf "minterpolate=fps=2:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1" -pix_fmt rgb24 "$peer/$name/out%d.png"
  mv "$peer/$name/out2.png" "$peer/$name.png"
done
"$build/bench/vantera-bench" quality "$data" "$peer"
