# Shared by the peer-comparison scripts (sourced, not run): the benchmark program and its plans,
# the synthetic inputs, and the measures of a run.

# vantera-bench of the build in $build (the scripts set it).
bench() { "$build/bench/vantera-bench" "$@"; }

# rawFrames SOURCE WIDTH HEIGHT FRAMES PIXFMT FILE: frames of one of ffmpeg's test sources
# (testsrc2, mandelbrot, ...) as raw video; FILE - writes to standard output.
rawFrames() {
  ffmpeg -nostdin -loglevel error -f lavfi -i "$1=size=$2x$3:rate=25" -frames:v "$4" -f rawvideo -pix_fmt "$5" -y "$6"
}

# doublingInputs WIDTH HEIGHT FRAMES DIR: testsrc2 decoded beforehand, as raw RGBA16 frames in
# DIR/frames.raw, and the plan that doubles their rate in DIR/plan.json.
doublingInputs() {
  rawFrames testsrc2 "$1" "$2" "$3" rgba64le "$4/frames.raw"
  bench plan doubling "$3" "$1" "$2" --end-with-copy > "$4/plan.json"
}

# doublingSeconds CPUS DIR: wall-clock seconds of the tool, pinned to CPUS, doubling the inputs
# that doublingInputs left in DIR.
doublingSeconds() {
  seconds sh -c "taskset -c '$1' '$build/vantera-interp' --retime '$2/plan.json' < '$2/frames.raw' 2>/dev/null > /dev/null"
}

# median: the median of the numbers on standard input, one a line (the upper one of an even count).
median() { sort -n | awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)] }'; }

# seconds COMMAND...: wall-clock seconds of the command.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# peakMib TIMEFILE: the peak resident size that /usr/bin/time -v wrote to TIMEFILE [MiB].
peakMib() { echo $(($(sed -n 's/.*Maximum resident set size (kbytes): //p' "$1") / 1024)); }
