// Quality benchmark: mean PSNR of the phase-0.5 frame on image triplets (a, b, true middle),
// for the engine, a plain blend and, when its frames are given, ffmpeg's minterpolate.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "base/half.h"
#include "base/srgb.h"
#include "engine/engine.h"

#include "base/work_pool_testonly.h"
#include "commands.h"
#include "interpolation/pictures.h"

namespace fs = std::filesystem;
using namespace vantera;

namespace {

// Scores a linear RGBA picture against the 8-bit truth by encoding it back to sRGB first, so
// errors are counted in 8-bit steps. `linear` must be tightly packed with the truth's width and
// height; its alpha is ignored. A mean square error of 1 gives about 48.13 dB.
double psnr(const cv::Mat& truth, const std::vector<float>& linear) {
  double sum = 0;
  for (int y = 0; y < truth.rows; ++y) {
    for (int x = 0; x < truth.cols; ++x) {
      const auto& p = truth.at<cv::Vec3b>(y, x);
      const float* q = &linear[(std::size_t(y) * std::size_t(truth.cols) + std::size_t(x)) * 4];
      for (int c = 0; c < 3; ++c) {
        // The same half-float rounding that linearPicture gives the inputs, so the float result is
        // scored at a working buffer's precision.
        const float half = halfToFloat(floatToHalf(q[c]));
        // Clamping comes before rounding, so overshoot from the synthesis counts as plain black or
        // white. fmax returns its other argument for a NaN, which therefore scores as black.
        const double encoded = std::round(255.0 * std::fmin(1.0f, std::fmax(0.0f, linearToSrgb(half))));
        const double d = encoded - double(p[2 - c]);
        sum += d * d;
      }
    }
  }
  const double mse = sum / (3.0 * truth.rows * truth.cols);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

int interpolationQuality(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR [MINTERPOLATE_DIR] [side stride gradient]\n", argv[0]);
    return 1;
  }
  const fs::path data = argv[1];
  const std::string peer = argc > 2 ? argv[2] : "";
  MotionSettings settings;
  // The three overrides count only when all are given; otherwise the defaults stand. They are
  // positional, so setting them without a peer takes an empty MINTERPOLATE_DIR.
  if (argc > 5) {
    settings.maxFlowSide = std::atoll(argv[3]);
    settings.patchStride = std::atoi(argv[4]);
    settings.gradientIterations = std::atoi(argv[5]);
  }
  std::vector<fs::path> sequences;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (fs::exists(entry.path() / "gt.png")) sequences.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting keeps the rows comparable between runs.
  std::sort(sequences.begin(), sequences.end());
  double engineSum = 0, blendSum = 0, peerSum = 0, seconds = 0;
  int peerCount = 0;
  // Every input picture is kept for the scene-cut count after the loop, at 16 bytes per pixel:
  // about 4.9 MB for one of 640 x 480.
  std::vector<std::vector<float>> firsts;
  std::vector<std::vector<float>> lasts;
  std::vector<cv::Size> sizes;
  std::printf("%-12s %8s %8s %8s\n", "sequence", "engine", "blend", "minterp");
  for (const fs::path& sequence : sequences) {
    const cv::Mat a = cv::imread((sequence / "a.png").string(), cv::IMREAD_COLOR);
    const cv::Mat b = cv::imread((sequence / "b.png").string(), cv::IMREAD_COLOR);
    const cv::Mat truth = cv::imread((sequence / "gt.png").string(), cv::IMREAD_COLOR);
    const auto pixelsA = linearPicture(a);
    const auto pixelsB = linearPicture(b);
    // Counted in floats, not bytes: a row 640 pixels wide has a stride of 2560. Both images and
    // the result use the size of a, so b must match it.
    const std::size_t stride = std::size_t(a.cols) * 4;
    const FloatImage imageA{pixelsA.data(), a.cols, a.rows, stride};
    const FloatImage imageB{pixelsB.data(), a.cols, a.rows, stride};
    std::vector<float> middle(pixelsA.size());
    // The clock covers motion estimation and synthesis, leaving out file decoding, conversion and
    // scoring.
    const auto start = std::chrono::steady_clock::now();
    const MotionEstimate motion = estimateMotion(testPool(), imageA, imageB, settings);
    synthesizeFrame(testPool(), motion, imageA, imageB, 0.5f, {middle.data(), a.cols, a.rows, stride});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double engine = psnr(truth, middle);
    // The blend overwrites the engine's frame, so the engine must be scored before this. It
    // averages linear light, not the encoded values.
    for (std::size_t i = 0; i < middle.size(); ++i) middle[i] = 0.5f * pixelsA[i] + 0.5f * pixelsB[i];
    const double blend = psnr(truth, middle);
    engineSum += engine;
    blendSum += blend;
    // Stays NaN when the peer has no frame for this sequence, so the table shows a gap rather than
    // a score and the peer's sum is untouched.
    double peerValue = NAN;
    const fs::path peerFrame = fs::path(peer) / (sequence.filename().string() + ".png");
    if (!peer.empty() && fs::exists(peerFrame)) {
      peerValue = psnr8(truth, cv::imread(peerFrame.string(), cv::IMREAD_COLOR));
      peerSum += peerValue;
      ++peerCount;
    }
    std::printf("%-12s %8.2f %8.2f %8.2f%s\n", sequence.filename().c_str(), engine, blend, peerValue,
                motion.kind == PairKind::cut ? "  (taken for a scene cut)" : "");
    firsts.push_back(pixelsA);
    lasts.push_back(pixelsB);
    sizes.push_back(a.size());
  }
  const double n = double(sequences.size());
  // The peer's mean is over its own frames only, so it compares directly with the other two means
  // only when both printed counts agree.
  std::printf("mean engine %.2f dB, blend %.2f dB, minterpolate %.2f dB (%d of %zu), engine time %.3f s\n",
              engineSum / n, blendSum / n, peerCount > 0 ? peerSum / peerCount : NAN, peerCount,
              sequences.size(), seconds);
  // The first picture of one sequence against the last of another shares no scene, so here a cut
  // is the right answer, whereas in the table above it marks a real pair given up. Order matters:
  // three sequences of one size give 6 pairs. Sizes must match because both images are described
  // with the first one's dimensions.
  int cuts = 0, pairs = 0;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    for (std::size_t j = 0; j < firsts.size(); ++j) {
      if (i == j || sizes[i] != sizes[j]) continue;
      const std::size_t stride = std::size_t(sizes[i].width) * 4;
      const MotionEstimate motion =
          estimateMotion(testPool(), {firsts[i].data(), sizes[i].width, sizes[i].height, stride},
                         {lasts[j].data(), sizes[i].width, sizes[i].height, stride}, settings);
      cuts += motion.kind == PairKind::cut ? 1 : 0;
      ++pairs;
    }
  }
  std::printf("unrelated pairs taken for scene cuts: %d of %d\n", cuts, pairs);
  return 0;
}
