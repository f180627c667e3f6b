#!/usr/bin/env bash
# Stream quality: halve the frame rate of a clip, rebuild every dropped frame at phase 0.5 with
# `vantera-interp --retime` and with ffmpeg's minterpolate, and score both against the dropped
# originals (PSNR over 8-bit sRGB R, G, B, from the mean squared error over all rebuilt frames).
# usage: bench/interpolation/stream_quality.sh [BUILD_DIR] [FRAMES] [WIDTH HEIGHT]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
frames="${2:-41}"
width="${3:-960}"
height="${4:-540}"
cmake --build "$build" --target vantera-interp vantera-bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A camera pans over a still of fine detail while a detailed object crosses in front of it
# (occlusion and disocclusion at its edges). The scene is filmed at four times the resolution
# with whole-pixel steps and shrunk by area averaging, as a sensor would: coherent sub-pixel
# motion of band-limited pictures.
ffmpeg -nostdin -loglevel error -f lavfi -i "mandelbrot=size=5600x3200:start_scale=1.2:end_scale=1.2:maxiter=2048" \
  -frames:v 1 "$work/still.png"
ffmpeg -nostdin -loglevel error -loop 1 -framerate 30 -i "$work/still.png" -filter_complex \
  "[0]split[s][f];[s]crop=3840:2160:x='400+n*29':y='300+n*11'[back];[f]crop=1280:720:x=1500:y=600,hue=h=140:s=1.3[fore];[back][fore]overlay=x='200+n*61':y='1300-n*23',scale=$width:$height:flags=area" \
  -frames:v "$frames" -c:v ffv1 "$work/clip.mkv"
# Kept frames (even) and dropped frames (odd) of the clip.
ffmpeg -nostdin -loglevel error -i "$work/clip.mkv" -vf "select='not(mod(n,2))',setpts=N/15/TB" -r 15 \
  -c:v ffv1 "$work/half.mkv"
ffmpeg -nostdin -loglevel error -i "$work/clip.mkv" -vf "select='mod(n,2)'" -fps_mode passthrough \
  -f rawvideo -pix_fmt rgb24 "$work/dropped.rgb"
kept=$(( (frames + 1) / 2 ))
"$build/bench/vantera-bench" plan between "$kept" "$width" "$height" > "$work/plan.json"
ffmpeg -nostdin -loglevel error -i "$work/half.mkv" -f rawvideo -pix_fmt rgba64le - |
  "$build/vantera-interp" --retime "$work/plan.json" 2>/dev/null |
  ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt rgba64le -s "${width}x$height" -i - \
    -f rawvideo -pix_fmt rgb24 "$work/tool.rgb"
# minterpolate doubles 15 to 30 fps; its odd output frames lie halfway between kept frames.
ffmpeg -nostdin -loglevel error -i "$work/half.mkv" \
  -vf "tpad=stop_mode=clone:stop=2,minterpolate=fps=30:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1,select='mod(n,2)'" \
  -fps_mode passthrough -frames:v $((kept - 1)) -f rawvideo -pix_fmt rgb24 "$work/peer.rgb"
score() {
  ffmpeg -nostdin -f rawvideo -pix_fmt rgb24 -s "${width}x$height" -i "$1" \
    -f rawvideo -pix_fmt rgb24 -s "${width}x$height" -i "$work/dropped.rgb" \
    -lavfi "[0][1]psnr" -f null - 2>&1 | sed -n 's/.*PSNR r:.* average:\([0-9.inf]*\).*/\1/p'
}
frame=$((width * height * 3))
printf 'clip: %d frames %dx%d, %d dropped frames rebuilt\n' "$frames" "$width" "$height" $((kept - 1))
printf 'vantera-interp --retime: %s dB (%d frames)\n' "$(score "$work/tool.rgb")" $(( $(stat -c %s "$work/tool.rgb") / frame ))
printf 'ffmpeg minterpolate:     %s dB (%d frames)\n' "$(score "$work/peer.rgb")" $(( $(stat -c %s "$work/peer.rgb") / frame ))
printf 'repeating the kept frame:  %s dB\n' \
  "$(ffmpeg -nostdin -loglevel error -i "$work/half.mkv" -frames:v $((kept - 1)) -f rawvideo -pix_fmt rgb24 - > "$work/repeat.rgb"; score "$work/repeat.rgb")"
