#!/usr/bin/env bash
# Stabilisation against ffmpeg's vid.stab (vidstabdetect, then vidstabtransform with its
# defaults: smoothing 10, optzoom 1, no border shown), in the same run on the same clip. A
# still-camera clip is scaled to SCALE_W x SCALE_H and a 1920x1080 window of it is cut out at a
# new random offset every frame (uniform within ±AMPLITUDE px on each axis, sub-pixel, a fixed
# seed), then encoded at high quality. Both stabilise that clip into H.264 with the same encoder
# settings; OpenCV's phaseCorrelate, an estimator of neither, measures the shift left between
# consecutive frames of each output (and of the clean window and the shaken clip, for scale).
# The zoom is the plan's for the tool and vid.stab's "Final zoom" for the peer. Speed is the
# wall-clock time of the whole command (both of vid.stab's passes), best of ROUNDS, on all cores
# and on one core (taskset -c 0 for every process of both).
# usage: bench/video/stabilise.sh BUILD_DIR [CLIP] [AMPLITUDE] [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: stabilise.sh BUILD_DIR [CLIP] [AMPLITUDE] [ROUNDS]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
clip=${2:-$here/../../../shared/data/clips/dog.mp4}
amplitude=${3:-3}
rounds=${4:-2}
source "$here/../lib.sh"
retimeVideo="$here/../../scripts/retime-video"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
w=1920 h=1080 sw=2048 sh=1152
encoding=(-c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p)
rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$clip")

ffmpeg -nostdin -v error -i "$clip" -vf "scale=$sw:$sh:flags=lanczos" -f rawvideo -pix_fmt bgr24 - \
  | bench shake $sw $sh $w $h "$amplitude" 7 "$work/offsets.tsv" \
  | ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s ${w}x$h -r "$rate" -i - -c:v libx264 -preset fast \
    -crf 12 -pix_fmt yuv420p "$work/shaken.mp4"
frames=$(wc -l < "$work/offsets.tsv")

residual() {  # residual VIDEO_OR_FILTER...: "pairs N rms R max M"
  ffmpeg -nostdin -v error "$@" -f rawvideo -pix_fmt gray - | bench residual $w $h
}
ours() {
  "$@" "$retimeVideo" "$work/shaken.mp4" "$work/ours.mp4" --stabilise --tool "$build/vantera-interp" \
    --save-plan "$work/plan.json"
}
peer() {
  "$@" ffmpeg -nostdin -v error -y -i "$work/shaken.mp4" -vf "vidstabdetect=result=$work/transforms.trf" -f null -
  "$@" ffmpeg -nostdin -hide_banner -v info -y -i "$work/shaken.mp4" -vf "vidstabtransform=input=$work/transforms.trf" \
    "${encoding[@]}" "$work/peer.mp4" 2> "$work/peer.log"
}
best() {  # best SIDE PIN...: the shortest wall-clock time of ROUNDS runs [s]
  local side=$1 fastest=""
  shift
  for _ in $(seq "$rounds"); do
    local s
    s=$(seconds "$side" "$@")
    fastest=$(awk -v a="$fastest" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$fastest"
}

printf "%s: %d frames of %dx%d at %s fps, shake ±%s px, load before: %s\n" "$(basename "$clip")" "$frames" \
  $w $h "$rate" "$amplitude" "$(cut -d' ' -f1-3 /proc/loadavg)"
ourAll=$(best ours) peerAll=$(best peer)
ourOne=$(best ours taskset -c 0) peerOne=$(best peer taskset -c 0)
ourZoom=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["zoom"])' "$work/plan.json")
peerZoom=$(sed -n 's/.*Final zoom: \([-0-9.]*\).*/\1/p' "$work/peer.log" | tail -n 1)
printf "%-28s %s\n" "clean window:" "$(residual -i "$clip" -vf "scale=$sw:$sh:flags=lanczos,crop=$w:$h")"
printf "%-28s %s\n" "shaken:" "$(residual -i "$work/shaken.mp4")"
printf "%-28s %s\n" "retime-video --stabilise:" "$(residual -i "$work/ours.mp4")"
printf "%-28s %s\n" "vidstabdetect+transform:" "$(residual -i "$work/peer.mp4")"
awk -v z="$ourZoom" -v p="$peerZoom" 'BEGIN { printf "zoom: retime-video %.5f, vid.stab %.5f (optzoom %s %%)\n", z, 1 + p / 100, p }'
awk -v a="$ourAll" -v b="$peerAll" -v c="$ourOne" -v d="$peerOne" 'BEGIN {
  printf "seconds, all cores: retime-video %.2f, vid.stab %.2f (%.2fx)\n", a, b, b / a
  printf "seconds, one core:  retime-video %.2f, vid.stab %.2f (%.2fx)\n", c, d, d / c }'
echo "ratio: vid.stab's seconds over retime-video's (above 1: retime-video is faster)"
