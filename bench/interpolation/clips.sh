#!/usr/bin/env bash
# Quality on real clips: of each clip's first 41 frames keep the even ones, rebuild every odd one
# at phase 0.5 with `vantera-interp --retime`, with ffmpeg's minterpolate (doubling the kept
# frames from 15 fps) and with a plain mean of the two neighbours, and score each rebuilt frame
# by PSNR against the dropped original (8-bit RGB); each figure is the mean over the frames that
# both the tool and minterpolate produced. minterpolate's and the mean's figures do not depend
# on the tool: they are kept in CACHE_DIR, keyed by the clip, the crop and the ffmpeg version.
# With --crop WxH every clip is first cut to its centred window of that size (no scaling, so motion
# keeps its size in pixels; a side longer than the clip's keeps the clip's): close, fast motion in a
# small frame, which leaves the motion search fewer pyramid levels for the same pixels of motion.
# With --from N the 41 frames start at frame N instead of the first: a stretch of each clip that
# tuning on the first frames never saw; clips shorter than N + 41 frames are left out.
# usage: bench/interpolation/clips.sh [--crop WxH] [--from N] [BUILD_DIR] [DATA_DIR] [CACHE_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
crop=""
from=0
while [ $# -gt 0 ]; do
  case "$1" in
    --crop)
      crop="${2:-}"
      [[ "$crop" =~ ^[0-9]+x[0-9]+$ ]] || { echo "--crop wants WxH, not $crop"; exit 1; }
      shift 2 ;;
    --from)
      from="${2:-}"
      [[ "$from" =~ ^[0-9]+$ ]] || { echo "--from wants a frame number, not $from"; exit 1; }
      shift 2 ;;
    *) break ;;
  esac
done
build="${1:-$here/../../build}"
data="${2:-$here/../../../shared/data/clips}"
cache="${3:-$here/../../out/clips-peer}"
[ -d "$data" ] || { echo "no data at $data"; exit 1; }
cmake --build "$build" --target vantera-interp vantera-bench >/dev/null
mkdir -p "$cache"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
peerFilter="minterpolate=fps=30:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1"
ffmpegVersion="$(ffmpeg -version | head -1)"
# Mean of the first N lines of a file of figures.
mean() { head -n "$2" "$1" | awk '{ s += $1 } END { printf "%.2f", s / NR }'; }
raw() { ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt rgba64le -s "${width}x$height" "$@"; }
printf '%-10s %8s %13s %8s\n' clip tool minterpolate blend
sums="0 0 0"
clips=0
for clip in "$data"/*.mp4; do
  name="$(basename "$clip" .mp4)"
  read -r width height < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height \
    -of csv=p=0:s=x "$clip" | tr x ' ')
  if [ "$from" -gt 0 ]; then
    length=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
      -of csv=p=0 "$clip")
    if [ "$length" -lt $((from + 41)) ]; then
      printf '%-10s left out: %d frames\n' "$name" "$length"
      continue
    fi
  fi
  window=()
  if [ -n "$crop" ]; then
    width=$((width < ${crop%x*} ? width : ${crop%x*}))
    height=$((height < ${crop#*x} ? height : ${crop#*x}))
    window=(-vf "crop=$width:$height")
  fi
  ffmpeg -nostdin -y -loglevel error -threads 1 -i "$clip" "${window[@]}" -frames:v $((from + 41)) -fps_mode passthrough \
    -f rawvideo -pix_fmt rgba64le "$work/decoded.raw"
  tail -c $((41 * width * height * 8)) "$work/decoded.raw" > "$work/all.raw"
  raw -i "$work/all.raw" -vf "select='not(mod(n,2))'" -fps_mode passthrough -f rawvideo "$work/even.raw"
  raw -i "$work/all.raw" -vf "select='mod(n,2)'" -fps_mode passthrough -f rawvideo "$work/odd.raw"
  kept=$(( $(stat -c %s "$work/even.raw") / (width * height * 8) ))
  key="$(printf '%s %s %s %s' "$(stat -c '%s %Y' "$clip")" "$ffmpegVersion" "$peerFilter" "$kept" | sha1sum | cut -c1-12)"
  [ -n "$crop" ] && key="$key-${width}x$height"
  [ "$from" -gt 0 ] && key="$key-from$from"
  peer="$cache/$name-$key.minterpolate"
  blend="$cache/$name-$key.blend"
  if [ ! -s "$peer" ] || [ ! -s "$blend" ]; then
    raw -framerate 15 -i "$work/even.raw" -vf "$peerFilter,select='mod(n,2)'" -fps_mode passthrough \
      -f rawvideo -pix_fmt rgba64le "$work/peer.raw"
    "$build/bench/vantera-bench" clip-score "$width" "$height" "$work/odd.raw" "$work/peer.raw" > "$peer.part"
    "$build/bench/vantera-bench" clip-score "$width" "$height" "$work/odd.raw" --blend "$work/even.raw" > "$blend.part"
    mv "$peer.part" "$peer"
    mv "$blend.part" "$blend"
  fi
  "$build/bench/vantera-bench" plan doubling "$kept" "$width" "$height" --end-with-copy > "$work/plan.json"
  "$build/vantera-interp" --retime "$work/plan.json" < "$work/even.raw" 2>/dev/null > "$work/tool-all.raw"
  raw -i "$work/tool-all.raw" -vf "select='mod(n,2)'" -fps_mode passthrough -f rawvideo "$work/tool.raw"
  "$build/bench/vantera-bench" clip-score "$width" "$height" "$work/odd.raw" "$work/tool.raw" > "$work/tool.psnr"
  count=$(wc -l < "$work/tool.psnr")
  [ "$(wc -l < "$peer")" -lt "$count" ] && count=$(wc -l < "$peer")
  row="$(mean "$work/tool.psnr" "$count") $(mean "$peer" "$count") $(mean "$blend" "$count")"
  read -r t p b <<< "$row"
  printf '%-10s %8s %13s %8s   (%d frames)\n' "$name" "$t" "$p" "$b" "$count"
  sums="$(awk -v s="$sums" -v r="$row" 'BEGIN { split(s, a, " "); split(r, b, " "); print a[1] + b[1], a[2] + b[2], a[3] + b[3] }')"
  clips=$((clips + 1))
done
read -r t p b <<< "$sums"
printf '%-10s %8.2f %13.2f %8.2f\n' mean "$(echo "$t / $clips" | bc -l)" "$(echo "$p / $clips" | bc -l)" \
  "$(echo "$b / $clips" | bc -l)"
