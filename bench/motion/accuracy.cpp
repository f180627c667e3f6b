// Accuracy of the motion mode on camera shake with a known truth: windows of real photos at
// sub-pixel offsets (multiples of 1/32 px, the resolution of OpenCV's warping tables). Compares the
// registration, the printed line and the flow medians with the truth, and OpenCV's plain
// phaseCorrelate on the same pairs as the peer.
//
// usage: motion_accuracy TOOL [DATA_DIR [RESAMPLER [LENS_BLUR]]]
//   DATA_DIR holds */a.png (without photos a synthetic texture stands in); RESAMPLER is lanczos
//   (default) or cubic; LENS_BLUR is the Gaussian sigma applied to the photo first [px], 0.7 by
//   default. Bicubic windows of a sharp photo are not exact translations of each other: at
//   quarter-pixel fractions the kernel's phase error moves the content by a few hundredths of a
//   pixel, which then shows up as error of every method alike.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "motion/measures.h"
#include "platform/analysis/analysis.h"

#include "base/work_pool_testonly.h"
#include "commands.h"

namespace fs = std::filesystem;
using namespace vantera;

namespace {

constexpr int framesPerPhoto = 7;
// Windows keep this far from the photo's edges; their origins lie within ±8 px of the centre.
constexpr int margin = 12;
constexpr double centre = margin + 8;

// Photos as 8-bit BGR; a synthetic texture when the data folder has none.
std::vector<cv::Mat> photos(const std::string& folder) {
  std::vector<cv::Mat> found;
  if (!folder.empty() && fs::is_directory(folder)) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (fs::exists(entry.path() / "a.png")) paths.push_back(entry.path() / "a.png");
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) found.push_back(cv::imread(path.string(), cv::IMREAD_COLOR));
  }
  if (found.empty()) {
    std::fprintf(stderr, "no photos found, using a synthetic texture\n");
    cv::Mat noise(480, 640, CV_8UC3);
    cv::randu(noise, 0, 255);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.5);
    cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
    found.push_back(noise);
  }
  return found;
}

// The window of `photo` whose top-left corner lies at `origin`: content at photo position p
// appears at p - origin.
cv::Mat window(const cv::Mat& photo, cv::Point2d origin, cv::Size size, int resampler, double lensBlur) {
  cv::Mat bgra, floats, out;
  cv::cvtColor(photo, bgra, cv::COLOR_BGR2BGRA);
  bgra.convertTo(floats, CV_32F);
  if (lensBlur > 0) cv::GaussianBlur(floats, floats, cv::Size(0, 0), lensBlur);
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, origin.x, 0, 1, origin.y);
  cv::warpAffine(floats, out, shift, size, resampler | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
  out.convertTo(out, CV_8U);
  return out;
}

PixelBufferRef bufferOf(const cv::Mat& bgra) {
  PixelBufferRef buffer = createPixelBuffer(bgra.cols, bgra.rows, pixelFormatBgra);
  for (int y = 0; y < bgra.rows; ++y) {
    std::memcpy(baseAddress(*buffer) + std::size_t(y) * buffer->bytesPerRow, bgra.ptr(y),
                std::size_t(bgra.cols) * 4);
  }
  return buffer;
}

struct Errors {
  std::vector<double> values;
  void add(double e) { values.push_back(std::abs(e)); }
  double mean() const {
    double sum = 0;
    for (const double v : values) sum += v;
    return values.empty() ? 0 : sum / double(values.size());
  }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  std::size_t within(double limit) const {
    return std::size_t(
        std::count_if(values.begin(), values.end(), [&](double v) { return v <= limit + 1e-9; }));
  }
};

}  // namespace

int motionAccuracy(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TOOL [DATA_DIR]\n", argv[0]);
    return 2;
  }
  const std::string tool = argv[1];
  const std::string data = argc > 2 ? argv[2] : "";
  const int resampler = argc > 3 && std::string(argv[3]) == "cubic" ? cv::INTER_CUBIC : cv::INTER_LANCZOS4;
  const double lensBlur = argc > 4 ? std::atof(argv[4]) : 0.7;
  std::printf("windows: %s resampling, lens blur %.2f px\n",
              resampler == cv::INTER_CUBIC ? "bicubic" : "Lanczos-4", lensBlur);
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> offset(-8 * 32, 8 * 32);

  Errors registration, printed, flowMedian, peer;
  const auto analysis = makeImageAnalysis(testPool());
  for (const cv::Mat& photo : photos(data)) {
    const cv::Size size(photo.cols - 2 * margin - 16, photo.rows - 2 * margin - 16);
    std::vector<cv::Point2d> origins;
    std::vector<cv::Mat> frames;
    for (int f = 0; f < framesPerPhoto; ++f) {
      origins.emplace_back(centre + offset(random) / 32.0, centre + offset(random) / 32.0);
      frames.push_back(window(photo, origins.back(), size, resampler, lensBlur));
    }

    // The tool on the whole sequence through a file, as the host would feed it.
    const fs::path input = fs::temp_directory_path() / "vantera_motion_accuracy.bgra";
    {
      std::ofstream out(input, std::ios::binary);
      for (const cv::Mat& frame : frames)
        out.write(reinterpret_cast<const char*>(frame.data), std::streamsize(frame.total() * 4));
    }
    const std::string command = tool + " --motion " + std::to_string(size.width) + " " +
                                std::to_string(size.height) + " < " + input.string();
    FILE* lines = popen(command.c_str(), "r");
    char text[256];
    for (int pair = 1; pair < framesPerPhoto && std::fgets(text, sizeof text, lines); ++pair) {
      const cv::Point2d truth = origins[std::size_t(pair - 1)] - origins[std::size_t(pair)];
      long index = 0;
      double mean = 0, medianX = 0, medianY = 0, right = 0, down = 0;
      std::sscanf(text, "m %ld %lf %lf %lf %lf %lf", &index, &mean, &medianX, &medianY, &right, &down);
      printed.add(right - truth.x);
      printed.add(down - truth.y);
      flowMedian.add(medianX - truth.x);
      flowMedian.add(medianY - truth.y);

      const auto earlier = bufferOf(frames[std::size_t(pair - 1)]);
      const auto later = bufferOf(frames[std::size_t(pair)]);
      auto outcome = analysis->analyse(*earlier, *later);
      const PairAnalysis* result = outcome.ok() ? &outcome.value() : nullptr;
      if (result == nullptr || !result->translation) {
        registration.add(1e9);
      } else {
        registration.add(result->translation->right - truth.x);
        registration.add(result->translation->down - truth.y);
      }

      cv::Mat greyEarlier, greyLater;
      cv::cvtColor(frames[std::size_t(pair - 1)], greyEarlier, cv::COLOR_BGRA2GRAY);
      cv::cvtColor(frames[std::size_t(pair)], greyLater, cv::COLOR_BGRA2GRAY);
      greyEarlier.convertTo(greyEarlier, CV_32F);
      greyLater.convertTo(greyLater, CV_32F);
      const cv::Point2d found = cv::phaseCorrelate(greyEarlier, greyLater);
      peer.add(found.x - truth.x);
      peer.add(found.y - truth.y);
    }
    pclose(lines);
    fs::remove(input);
  }

  std::printf("pairs: %zu (components: %zu)\n", printed.values.size() / 2, printed.values.size());
  std::printf("vantera registration   mean %.4f px  max %.4f px  within 0.05: %zu/%zu\n", registration.mean(),
              registration.max(), registration.within(0.05), registration.values.size());
  std::printf("vantera printed fields mean %.4f px  max %.4f px  within 0.1: %zu/%zu\n", printed.mean(),
              printed.max(), printed.within(0.1), printed.values.size());
  std::printf("vantera flow medians   mean %.4f px  max %.4f px\n", flowMedian.mean(), flowMedian.max());
  std::printf("peer phaseCorrelate    mean %.4f px  max %.4f px  within 0.05: %zu/%zu\n", peer.mean(),
              peer.max(), peer.within(0.05), peer.values.size());
  return 0;
}
