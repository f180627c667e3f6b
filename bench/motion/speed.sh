#!/usr/bin/env bash
# Speed of --motion on 1080p camera shake against ffmpeg's vidstabdetect (shakiness 5, accuracy 15)
# on the same frames; both read the frames from one file, take turns, and keep their best of
# ROUNDS runs (other work on the machine only ever slows a run down). Both figures are printed.
# usage: bench/motion/speed.sh BUILD_DIR [FRAMES] [PHOTO] [ROUNDS]
set -euo pipefail
build=${1:?usage: speed.sh BUILD_DIR [FRAMES] [PHOTO]}
frames=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
photo=${3:-$here/../../../shared/data/interp-middlebury/Urban2/a.png}
rounds=${4:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Shake: a 1920x1080 window wandering over the photo scaled up, a few pixels per frame.
if [ -f "$photo" ]; then
  source=(-loop 1 -i "$photo")
else
  source=(-f lavfi -i "testsrc2=size=2400x1400:rate=30")
fi
ffmpeg -hide_banner -loglevel error "${source[@]}" -frames:v "$frames" \
  -vf "scale=2400:1400,crop=1920:1080:x='200+40*sin(n*1.7)+9*cos(n*5.3)':y='150+30*cos(n*1.3)+7*sin(n*4.1)'" \
  -f rawvideo -pix_fmt bgra "$work/frames.bgra"

seconds() { /usr/bin/time -f %e -o "$work/time" "$@" > /dev/null; cat "$work/time"; }

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
ours=""
peer=""
for _ in $(seq "$rounds"); do
  ours=$(best "$ours" "$(seconds sh -c "'$build/vantera-interp' --motion 1920 1080 < '$work/frames.bgra'")")
  peer=$(best "$peer" "$(seconds ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt bgra -s 1920x1080 \
    -i "$work/frames.bgra" -vf "format=yuv420p,vidstabdetect=shakiness=5:accuracy=15:result=$work/transforms.trf" \
    -f null -)")
done

awk -v n="$frames" -v r="$rounds" -v a="$ours" -v b="$peer" 'BEGIN {
  printf "frames: %d of 1920x1080, best of %d runs each\n", n, r
  printf "vantera-interp --motion        %6.2f s  %6.1f fps\n", a, n / a
  printf "ffmpeg vidstabdetect (peer)    %6.2f s  %6.1f fps\n", b, n / b
  printf "speed relative to the peer: %.2f\n", b / a
}'
