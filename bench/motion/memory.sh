#!/usr/bin/env bash
# Peak memory of --motion over a short and a four times longer 1080p stream, fed through a pipe by
# ffmpeg; a flat peak shows that nothing accumulates with the stream's length.
# usage: bench/motion/memory.sh BUILD_DIR [SHORT_FRAMES]
set -euo pipefail
build=${1:?usage: memory.sh BUILD_DIR [SHORT_FRAMES]}
short=${2:-40}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../lib.sh"

peak() {
  rawFrames testsrc2 1920 1080 "$1" bgra - |
    /usr/bin/time -f %M -o "$work/rss" "$build/vantera-interp" --motion 1920 1080 > "$work/lines"
  echo "$(cat "$work/rss") $(wc -l < "$work/lines")"
}

read -r small smallLines < <(peak "$short")
read -r large largeLines < <(peak $((short * 4)))
awk -v s="$short" -v a="$small" -v la="$smallLines" -v b="$large" -v lb="$largeLines" 'BEGIN {
  printf "%4d frames: peak RSS %7.1f MiB (%d lines)\n", s, a / 1024, la
  printf "%4d frames: peak RSS %7.1f MiB (%d lines)\n", 4 * s, b / 1024, lb
  printf "growth: %+.1f MiB\n", (b - a) / 1024
}'
