# Shared by the peer-comparison scripts (sourced, not run): the benchmark program and its plans,
# the synthetic inputs, and the measures of a run.

# vantera-bench of the build in $build (the scripts set it).
bench() { "$build/bench/vantera-bench" "$@"; }

# rawFrames SOURCE WIDTH HEIGHT FRAMES PIXFMT FILE: frames of one of ffmpeg's test sources
# (testsrc2, mandelbrot, ...) as raw video; FILE - writes to standard output.
rawFrames() {
  ffmpeg -nostdin -loglevel error -f lavfi -i "$1=size=$2x$3:rate=25" -frames:v "$4" -f rawvideo -pix_fmt "$5" -y "$6"
}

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
