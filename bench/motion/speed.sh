#!/usr/bin/env bash
# Speed and peak memory of --motion at 1080p against ffmpeg's vidstabdetect (shakiness 5,
# accuracy 15) on the same frames, for three sources: a real clip scaled to 1920x1080, ffmpeg's
# testsrc2 and its mandelbrot. Each source runs on all cores and on one core (taskset -c 0 for
# the tool and the peer alike). Both read the frames from one file and take turns; each keeps its
# best time of ROUNDS runs (other work on the machine only ever slows a run down) and its largest
# peak RSS, both as /usr/bin/time -v reports them. SOURCES may add pictures on which a
# registration struggles: flat (one grey), noise (new white noise every frame) and periodic
# (a fine checkerboard drifting by a pixel a frame).
# usage: bench/motion/speed.sh BUILD_DIR [FRAMES] [CLIP] [ROUNDS] [SOURCES]
set -euo pipefail
build=${1:?usage: speed.sh BUILD_DIR [FRAMES] [CLIP] [ROUNDS]}
frames=${2:-24}
here=$(cd "$(dirname "$0")" && pwd)
clip=${3:-$here/../../../shared/data/clips/bedroom.mp4}
rounds=${4:-3}
sources=${5:-clip testsrc2 mandelbrot}
tool=$(cd "$build" && pwd)/vantera-interp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source_frames() {
  ffmpeg -y -hide_banner -loglevel error "$@" -frames:v "$frames" -vf "scale=1920:1080" \
    -f rawvideo -pix_fmt bgra "$work/frames.bgra"
}

# Seconds and peak RSS (KiB) of one run: "<seconds> <kib>".
measure() {
  /usr/bin/time -v -o "$work/time" "$@" > /dev/null
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i] }
    /Maximum resident set size/ { k = $2 } END { print s, k }' "$work/time"
}

ours() { measure "$@" sh -c "exec '$tool' --motion 1920 1080 < '$work/frames.bgra'"; }
peer() {
  measure "$@" ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt bgra -s 1920x1080 -i "$work/frames.bgra" \
    -vf "format=yuv420p,vidstabdetect=shakiness=5:accuracy=15:result=$work/transforms.trf" -f null -
}

printf "%d frames of 1920x1080 each, best of %d runs, load before: %s\n" "$frames" "$rounds" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-10s %-6s %9s %9s %7s %9s %9s\n" source cores tool_s peer_s ratio tool_MiB peer_MiB
run() {
  local name=$1 cores=$2 pin=()
  [ "$cores" = 1 ] && pin=(taskset -c 0)
  local a="" b="" ra=0 rb=0
  for _ in $(seq "$rounds"); do
    read -r s k < <(ours "${pin[@]}")
    a=$(awk -v a="$a" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
    ra=$((k > ra ? k : ra))
    read -r s k < <(peer "${pin[@]}")
    b=$(awk -v a="$b" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
    rb=$((k > rb ? k : rb))
  done
  awk -v n="$name" -v c="$cores" -v a="$a" -v b="$b" -v ra="$ra" -v rb="$rb" \
    'BEGIN { printf "%-10s %-6s %9.2f %9.2f %6.2fx %9.1f %9.1f\n", n, c, a, b, b / a, ra / 1024, rb / 1024 }'
}

for source in $sources; do
  case $source in
    clip) source_frames -i "$clip" ;;
    testsrc2) source_frames -f lavfi -i "testsrc2=size=1920x1080:rate=30" ;;
    mandelbrot) source_frames -f lavfi -i "mandelbrot=size=1920x1080:rate=30" ;;
    flat) source_frames -f lavfi -i "color=c=0x808080:size=1920x1080:rate=30" ;;
    noise) source_frames -f lavfi -i "color=c=0x808080:size=1920x1080:rate=30,noise=alls=60:allf=t" ;;
    periodic)
      source_frames -f lavfi -i "nullsrc=size=1920x1080:rate=30,format=gray,geq=lum='255*mod(floor((X+N)/4)+floor(Y/4)\,2)'"
      ;;
  esac
  run "$source" all
  run "$source" 1
done
echo "ratio: vidstabdetect's seconds over the tool's (above 1: the tool is faster)"
