#!/usr/bin/env bash
# Frame-rate doubling of a whole clip with scripts/retime-video --fps 60: the number of frames
# it encodes, and, byte for byte, whether every even frame the tool writes for that plan is its
# source frame (the tool's output before encoding, from the plan the script saved).
# usage: bench/video/frame_rate.sh BUILD_DIR [CLIP] [RATE]
set -euo pipefail
build=$(cd "${1:?usage: frame_rate.sh BUILD_DIR [CLIP] [RATE]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
clip=${2:-$here/../../../shared/data/clips/bedroom.mp4}
rate=${3:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r w h < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$clip" | tr , ' ')
start=$(date +%s.%N)
"$here/../../scripts/retime-video" "$clip" "$work/out.mp4" --fps "$rate" --tool "$build/vantera-interp" \
  --save-plan "$work/plan.json"
end=$(date +%s.%N)
ffmpeg -nostdin -v error -i "$clip" -fps_mode passthrough -f rawvideo -pix_fmt rgba64le "$work/source.raw"
"$build/vantera-interp" --retime "$work/plan.json" < "$work/source.raw" > "$work/retimed.raw" 2> /dev/null
encoded=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/out.mp4")
python3 - "$work" "$w" "$h" "$encoded" "$(basename "$clip")" "$rate" "$(echo "$end - $start" | bc)" <<'PY'
import json, os, sys
work, w, h, encoded, name, rate, seconds = sys.argv[1:]
size = int(w) * int(h) * 8
sourceFrames = os.path.getsize(f"{work}/source.raw") // size
plan = json.load(open(f"{work}/plan.json"))["frames"]
equal = 0
with open(f"{work}/source.raw", "rb") as source, open(f"{work}/retimed.raw", "rb") as retimed:
    written = os.path.getsize(f"{work}/retimed.raw") // size
    for k in range(0, written, 2):
        retimed.seek(k * size)
        source.seek(k // 2 * size)
        equal += retimed.read(size) == source.read(size)
print(f"{name}: {sourceFrames} source frames of {w}x{h}; --fps {rate}: plan {len(plan)} entries, tool wrote {written}, "
      f"encoded {encoded} (2N-1 = {2 * sourceFrames - 1}); even frames equal to their source frame: "
      f"{equal} of {(written + 1) // 2}; whole command {float(seconds):.2f} s")
PY
