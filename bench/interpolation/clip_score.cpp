// Per-frame PSNR of rebuilt frames against the dropped originals, all raw RGBA64 (little-endian)
// streams of one size: each value is rounded to 8 bits (value / 65535 * 255) and the mean
// squared error is taken over R, G and B together, peak 255. Prints one figure per frame.
// usage: clip_score WIDTH HEIGHT DROPPED.raw REBUILT.raw
//        clip_score WIDTH HEIGHT DROPPED.raw --blend EVEN.raw  (the mean of each even pair)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "commands.h"

namespace {

using Frame = std::vector<std::uint16_t>;

bool readFrame(std::ifstream& in, Frame& frame) {
  in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size() * 2));
  return in.gcount() == std::streamsize(frame.size() * 2);
}

int eightBit(double value) { return int(std::lround(value / 65535.0 * 255.0)); }

double psnr(const Frame& truth, const std::vector<double>& guess) {
  double sum = 0;
  for (std::size_t i = 0; i < truth.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c) {
      const double d = eightBit(truth[i + c]) - eightBit(guess[i + c]);
      sum += d * d;
    }
  }
  const double mse = sum / (3.0 * double(truth.size() / 4));
  // Identical frames score as 100 dB rather than infinity, so that means stay finite.
  return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 100.0;
}

}  // namespace

int clipScore(int argc, char** argv) {
  const bool blend = argc == 6 && std::strcmp(argv[4], "--blend") == 0;
  if (argc != 5 && !blend) {
    std::fprintf(stderr, "usage: clip_score WIDTH HEIGHT DROPPED.raw REBUILT.raw | --blend EVEN.raw\n");
    return 2;
  }
  const std::size_t values = std::size_t(std::atol(argv[1])) * std::size_t(std::atol(argv[2])) * 4;
  std::ifstream dropped(argv[3], std::ios::binary);
  std::ifstream rebuilt(argv[blend ? 5 : 4], std::ios::binary);
  if (!dropped || !rebuilt || values == 0) {
    std::fprintf(stderr, "clip_score: cannot read the input\n");
    return 1;
  }
  Frame truth(values);
  Frame left(values);
  Frame right(values);
  std::vector<double> guess(values);
  if (blend && !readFrame(rebuilt, left)) return 0;
  while (readFrame(dropped, truth)) {
    if (!readFrame(rebuilt, right)) break;
    for (std::size_t i = 0; i < values; ++i)
      guess[i] = blend ? 0.5 * (double(left[i]) + double(right[i])) : right[i];
    std::printf("%.4f\n", psnr(truth, guess));
    if (blend) std::swap(left, right);
  }
  return 0;
}
