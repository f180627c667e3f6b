// Camera shake with a known truth, and the shake left in a video: the measures of the
// stabilisation benchmark (bench/video/stabilise.sh).
//
//   shake SOURCE_W SOURCE_H W H AMPLITUDE SEED OFFSETS.tsv < BGR24 frames > BGR24 frames
//     Each output frame is the W x H window about the source's centre, moved by its own random
//     offset, uniform within ±AMPLITUDE px on each axis (sub-pixel, bicubic); the offsets go to
//     OFFSETS.tsv, one "k<TAB>x<TAB>y" line per frame.
//   residual W H < grey frames
//     OpenCV's phaseCorrelate (Hanning window) on the middle 80 % of each pair of consecutive
//     frames: the shift's root mean square and its largest size over all pairs [px].
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "commands.h"

namespace {

bool readFrame(cv::Mat& frame) {
  const std::size_t bytes = frame.total() * frame.elemSize();
  return std::fread(frame.data, 1, bytes, stdin) == bytes;
}

int positive(const char* text) { return std::max(0, std::atoi(text)); }

}  // namespace

int shakeClip(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: shake SOURCE_W SOURCE_H W H AMPLITUDE SEED OFFSETS.tsv\n");
    return 2;
  }
  const int sourceW = positive(argv[1]), sourceH = positive(argv[2]), w = positive(argv[3]),
            h = positive(argv[4]);
  const double amplitude = std::atof(argv[5]);
  if (sourceW == 0 || sourceH == 0 || w == 0 || h == 0 || w + 2 * amplitude + 4 > sourceW ||
      h + 2 * amplitude + 4 > sourceH) {
    std::fprintf(stderr, "shake: the window and its shake must fit inside the source\n");
    return 2;
  }
  std::mt19937_64 random(std::strtoull(argv[6], nullptr, 10));
  std::uniform_real_distribution<double> offset(-amplitude, amplitude);
  std::ofstream offsets(argv[7]);
  cv::Mat source(sourceH, sourceW, CV_8UC3);
  cv::Mat window(h, w, CV_8UC3);
  for (int k = 0; readFrame(source); ++k) {
    const double x = offset(random), y = offset(random);
    offsets << k << '\t' << x << '\t' << y << '\n';
    // Output pixel (u, v) takes the source at (u + left, v + top).
    const double left = (sourceW - w) / 2.0 + x, top = (sourceH - h) / 2.0 + y;
    const cv::Matx23d move(1, 0, -left, 0, 1, -top);
    cv::warpAffine(source, window, move, window.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
    if (std::fwrite(window.data, 1, window.total() * 3, stdout) != window.total() * 3) return 1;
  }
  return 0;
}

int shakeResidual(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: residual W H < grey frames\n");
    return 2;
  }
  const int w = positive(argv[1]), h = positive(argv[2]);
  if (w < 16 || h < 16) return 2;
  cv::Mat frame(h, w, CV_8UC1);
  const cv::Rect middle(w / 10, h / 10, w - 2 * (w / 10), h - 2 * (h / 10));
  cv::Mat window;
  cv::createHanningWindow(window, middle.size(), CV_64F);
  cv::Mat previous, current;
  double sumSquares = 0, largest = 0;
  long pairs = 0;
  while (readFrame(frame)) {
    frame(middle).convertTo(current, CV_64F);
    if (!previous.empty()) {
      const cv::Point2d shift = cv::phaseCorrelate(previous, current, window);
      const double size = std::hypot(shift.x, shift.y);
      sumSquares += size * size;
      largest = std::max(largest, size);
      ++pairs;
    }
    std::swap(previous, current);
  }
  if (pairs == 0) {
    std::fprintf(stderr, "residual: fewer than two frames\n");
    return 1;
  }
  std::printf("pairs %ld rms %.4f max %.4f\n", pairs, std::sqrt(sumSquares / double(pairs)), largest);
  return 0;
}
