// The image-analysis service on OpenCV. Registration: see registration.h, on each frame's grey
// pyramid. Dense flow: OpenCV's DIS with variational refinement on the frame reduced to the flow's finest
// level, delivered at that size, or, for frames too small for it, the registration's translation
// at every pixel. Each frame's grey pyramid and reduced frame are made once, when it is prepared.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <future>
#include <limits>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "base/parallel.h"
#include "engine/registration.h"
#include "platform/analysis/analysis.h"

namespace vantera {
namespace {

constexpr const char* sizeRefused = "Die Bildgröße wird von der Analyse nicht unterstützt.";

// DIS settings: patch search with variational refinement on every pyramid level down to the
// finest level whose longer side still has at least `disFinestSide` pixels (full resolution for
// small frames, an eighth of 1080p), and at most `disFinestScaleLimit` halvings below full size.
constexpr int disFinestSide = 240;
constexpr int disFinestScaleLimit = 3;
constexpr int disPatchSize = 8;
constexpr int disPatchStride = 4;
constexpr int disDescentIterations = 16;
constexpr int disRefinementIterations = 5;
// DIS needs its coarsest pyramid level at or above its finest: both sides at least this many
// pixels (8 × 2^disFinestScaleLimit) and the longer side at least twice that.
constexpr int disMinimumSide = 64;

// Pyramid levels for the registration stop at this side.
constexpr int coarsestSide = 128;

cv::Mat bgraView(const PixelBuffer& buffer) {
  return {int(buffer.height), int(buffer.width), CV_8UC4, baseAddress(buffer), buffer.bytesPerRow};
}

// A frame as the analysis needs it: the grey pyramid of the registration (level 0 at full
// resolution, each next one halved) and the grey frame at the scale of the dense flow.
struct PreparedFrame final : AnalysisFrame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<cv::Mat> levels;
  cv::Mat flowGrey;
};

// Halvings below full size at which the dense flow runs: its finest level's longer side keeps at
// least `disFinestSide` pixels.
int flowScale(cv::Size size) {
  const int longSide = std::max(size.width, size.height);
  int scale = 0;
  while (scale < disFinestScaleLimit && (longSide >> (scale + 1)) >= disFinestSide) ++scale;
  return scale;
}

bool hasDenseFlow(cv::Size size) {
  return std::min(size.width, size.height) >= disMinimumSide &&
         std::max(size.width, size.height) >= 2 * disMinimumSide;
}

void prepareFrame(const PixelBuffer& buffer, PreparedFrame& frame) {
  frame.width = buffer.width;
  frame.height = buffer.height;
  if (frame.levels.empty()) frame.levels.resize(1);
  cv::cvtColor(bgraView(buffer), frame.levels[0], cv::COLOR_BGRA2GRAY);
  std::size_t count = 1;
  if (frame.levels[0].cols >= registrationMinimumSide && frame.levels[0].rows >= registrationMinimumSide) {
    for (cv::Size size = frame.levels[0].size();
         std::max(size.width, size.height) > coarsestSide &&
         std::min(size.width, size.height) >= 2 * registrationMinimumSide;
         ++count) {
      if (frame.levels.size() <= count) frame.levels.emplace_back();
      cv::pyrDown(frame.levels[count - 1], frame.levels[count]);
      size = frame.levels[count].size();
    }
  }
  frame.levels.resize(count);
  const cv::Size size = frame.levels[0].size();
  if (hasDenseFlow(size)) {
    const int scale = flowScale(size);
    if (scale == 0) {
      frame.flowGrey = frame.levels[0];
    } else {
      const cv::Size scaled(int(std::lround(size.width / double(1 << scale))),
                            int(std::lround(size.height / double(1 << scale))));
      if (frame.flowGrey.data == frame.levels[0].data) frame.flowGrey.release();
      cv::resize(frame.levels[0], frame.flowGrey, scaled, 0, 0, cv::INTER_AREA);
    }
  } else {
    frame.flowGrey.release();
  }
}

// The registration of two prepared frames, on views of their pyramids.
std::optional<Displacement> registerFrames(const PreparedFrame& earlier, const PreparedFrame& later,
                                           const WorkPool& pool) {
  const auto planes = [](const PreparedFrame& frame) {
    std::vector<GreyPlane> views;
    for (const cv::Mat& level : frame.levels)
      views.push_back({level.data, level.cols, level.rows, level.step[0]});
    return views;
  };
  return registerTranslation(planes(earlier), planes(later), pool);
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

template <class Work>
auto guarded(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const cv::Exception& error) {
    return failed("Die Bildanalyse ist fehlgeschlagen (OpenCV: " +
                  oneLine(error.err.empty() ? error.what() : error.err) + ").");
  } catch (const std::bad_alloc&) {
    return failed("Nicht genug Speicher für die Bildanalyse.");
  }
}

class OpenCvAnalysis final : public ImageAnalysis {
 public:
  explicit OpenCvAnalysis(const WorkPool& pool)
      : pool_(pool), dis_(cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)) {
    dis_->setPatchSize(disPatchSize);
    dis_->setPatchStride(disPatchStride);
    dis_->setGradientDescentIterations(disDescentIterations);
    dis_->setVariationalRefinementIterations(disRefinementIterations);
    dis_->setFinestScale(0);
  }

  Status prepare(const PixelBuffer& buffer, std::unique_ptr<AnalysisFrame>& frame) override {
    if (buffer.width > INT_MAX || buffer.height > INT_MAX) return failed(sizeRefused);
    auto* prepared = dynamic_cast<PreparedFrame*>(frame.get());
    if (prepared == nullptr) {
      frame = std::make_unique<PreparedFrame>();
      prepared = static_cast<PreparedFrame*>(frame.get());
    }
    return guarded([&]() -> Status {
      prepareFrame(buffer, *prepared);
      return std::nullopt;
    });
  }

  Result<PairAnalysis> analyse(const AnalysisFrame& earlierFrame, const AnalysisFrame& laterFrame) override {
    const auto* earlier = dynamic_cast<const PreparedFrame*>(&earlierFrame);
    const auto* later = dynamic_cast<const PreparedFrame*>(&laterFrame);
    if (earlier == nullptr || later == nullptr || earlier->width != later->width ||
        earlier->height != later->height || earlier->levels.empty()) {
      return failed("Die Frames sind nicht von dieser Analyse vorbereitet.");
    }
    return guarded([&]() -> Result<PairAnalysis> { return analysePrepared(*earlier, *later); });
  }

 private:
  PairAnalysis analysePrepared(const PreparedFrame& earlier, const PreparedFrame& later) {
    // The registration runs beside the flow; both spread their own work over all cores.
    auto registration = std::async(std::launch::async, [&] { return registerFrames(earlier, later, pool_); });
    PairAnalysis result;
    const bool dense = !earlier.flowGrey.empty() && !later.flowGrey.empty();
    const cv::Size size = dense ? earlier.flowGrey.size() : earlier.levels[0].size();
    result.flow = createPixelBuffer(size.width, size.height, pixelFormatTwoComponentFloat);
    if (!result.flow) {
      registration.wait();
      throw std::bad_alloc();
    }
    cv::Mat flow(size.height, size.width, CV_32FC2, baseAddress(*result.flow), result.flow->bytesPerRow);
    if (dense) {
      // The flow runs on the frames at its own scale and comes out at that size, in pixels of the
      // full frame.
      // DIS would take a field already of the right size as its starting estimate; it gets an
      // empty one.
      cv::Mat computed;
      dis_->calc(earlier.flowGrey, later.flowGrey, computed);
      const auto scaleX = float(double(earlier.width) / size.width);
      const auto scaleY = float(double(earlier.height) / size.height);
      for (int y = 0; y < size.height; ++y) {
        const float* from = computed.ptr<float>(y);
        float* to = flow.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
          to[2 * x] = from[2 * x] * scaleX;
          to[2 * x + 1] = from[2 * x + 1] * scaleY;
        }
      }
    }
    const auto shift = registration.get();
    if (!dense) flow.setTo(shift ? cv::Scalar(shift->x, shift->y) : cv::Scalar(0, 0));
    if (shift) result.translation = Translation{shift->x, shift->y};
    return result;
  }

  const WorkPool& pool_;
  cv::Ptr<cv::DISOpticalFlow> dis_;
};

}  // namespace

Result<PairAnalysis> ImageAnalysis::analyse(const PixelBuffer& earlier, const PixelBuffer& later) {
  if (earlier.width != later.width || earlier.height != later.height) return failed(sizeRefused);
  std::unique_ptr<AnalysisFrame> first, second;
  if (auto failure = prepare(earlier, first)) return *failure;
  if (auto failure = prepare(later, second)) return *failure;
  return analyse(*first, *second);
}

std::unique_ptr<ImageAnalysis> makeImageAnalysis(const WorkPool& pool) {
  return std::make_unique<OpenCvAnalysis>(pool);
}

}  // namespace vantera
