#!/usr/bin/env bash
# Retiming at 1080p against its peers, in one run:
#   straight copy vs a plain pipe copy (cat); zoom 1.1 with a sub-pixel shift vs ffmpeg scaling and
#   cropping the same rgba64le frames bicubically; peak RSS of framed runs of 40 and 160 frames;
#   decoding a 432,000-entry plan vs Python's json.load.
# Usage: bench/retime/run.sh [frames]   (needs a release build in build/, ffmpeg, python3)
set -euo pipefail
cd "$(dirname "$0")/../.."
tool=${VANTERA_TOOL:-build/vantera-interp}
frames=${1:-120}
work=$(mktemp -d "${TMPDIR:-/dev/shm}/vantera-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
w=1920 h=1080 frameBytes=$((1920 * 1080 * 8))

build=$(dirname "$tool")
. bench/lib.sh
plan() { bench plan drift "$2" "$w" "$h" "$3" "$4" "$5" > "$1"; }  # plan FILE COUNT ZOOM TXSTEP TY

rawFrames testsrc2 "$w" "$h" 40 rgba64le "$work/clip40.raw"
for _ in $(seq $(( (frames + 39) / 40 ))); do cat "$work/clip40.raw"; done | head -c $((frames * frameBytes)) > "$work/clip.raw"
mib=$((frames * frameBytes / 1048576))

plan "$work/straight.json" "$frames" 1 0 0
plan "$work/framed.json" "$frames" 1.1 0.137 -0.4

echo "== straight copy of $frames 1080p frames ($mib MiB) through a pipe =="
catTime=$(seconds sh -c "cat '$work/clip.raw' | cat | cat > /dev/null")
toolTime=$(seconds sh -c "cat '$work/clip.raw' | $tool --retime '$work/straight.json' 2>/dev/null | cat > /dev/null")
printf 'cat          %7.3f s  %7.0f MiB/s\n' "$catTime" "$(echo "$mib / $catTime" | bc -l)"
printf 'vantera      %7.3f s  %7.0f MiB/s  (%.2fx of cat)\n' "$toolTime" "$(echo "$mib / $toolTime" | bc -l)" "$(echo "$catTime / $toolTime" | bc -l)"

echo "== zoom 1.1 with a sub-pixel shift, $frames frames =="
ffTime=$(seconds sh -c "ffmpeg -v error -f rawvideo -pix_fmt rgba64le -s ${w}x${h} -i '$work/clip.raw' \
  -vf 'scale=2112:1188:flags=bicubic,crop=1920:1080:96:54' -f rawvideo -pix_fmt rgba64le - > /dev/null")
toolTime=$(seconds sh -c "$tool --retime '$work/framed.json' < '$work/clip.raw' 2>/dev/null > /dev/null")
printf 'ffmpeg scale+crop bicubic  %7.3f s  %6.1f fps\n' "$ffTime" "$(echo "$frames / $ffTime" | bc -l)"
printf 'vantera zoom+shift         %7.3f s  %6.1f fps  (%.2fx of ffmpeg)\n' "$toolTime" "$(echo "$frames / $toolTime" | bc -l)" "$(echo "$ffTime / $toolTime" | bc -l)"

echo "== peak RSS of framed 1080p runs =="
for count in 40 160; do
  plan "$work/rss.json" "$count" 1.1 0.137 -0.4
  rss=$( (for _ in 1 2 3 4; do cat "$work/clip40.raw"; done || true) | /usr/bin/time -f '%M' "$tool" --retime "$work/rss.json" 2>&1 >/dev/null | tail -1)
  printf '%4d frames: %6.1f MiB\n' "$count" "$(echo "$rss / 1024" | bc -l)"
done

echo "== decoding a plan of 432,000 entries =="
bench plan shaken 432000 "$w" "$h" > "$work/long.json"
docMib=$(echo "$(stat -c %s "$work/long.json") / 1048576" | bc -l)
pyTime=$(seconds python3 -c "import json,sys; json.load(open(sys.argv[1]))" "$work/long.json")
# The tool decodes the plan, then finds its input empty; a plan with only copy entries needs no service.
bench plan shaken 432000 "$w" "$h" --copies > "$work/long-copy.json"
toolTime=$(seconds sh -c "$tool --retime '$work/long-copy.json' < /dev/null 2>/dev/null || true")
rss=$( (/usr/bin/time -f '%M' "$tool" --retime "$work/long-copy.json" < /dev/null 2>&1 >/dev/null || true) | tail -1)
printf 'document            %6.1f MiB\n' "$docMib"
printf 'python json.load    %6.3f s\n' "$pyTime"
printf 'vantera decode      %6.3f s  (%.1fx faster), peak RSS %.1f MiB (limit %.1f MiB)\n' "$toolTime" \
  "$(echo "$pyTime / $toolTime" | bc -l)" "$(echo "$rss / 1024" | bc -l)" "$(echo "2 * $docMib + 50" | bc -l)"
