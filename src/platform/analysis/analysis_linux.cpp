// Registration: phase correlation on a coarse pyramid level, then Lucas-Kanade translation
// refinement (inverse compositional, separable cubic resampling) down to full resolution.
// Dense flow: OpenCV's DIS with variational refinement on the frame reduced to the flow's finest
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
#include "platform/analysis/analysis.h"
#include "platform/analysis/registration_rows.h"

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

// Registration: frames below this side get none; pyramid levels stop at this side.
constexpr int registrationMinimumSide = 8;
constexpr int coarsestSide = 128;
// Levels with at least twice this many rows use every second row (or fewer) in a pass.
constexpr int sampledRows = 270;
// The schedule of Gauss-Newton passes, coarse to fine: a level stops when its update falls below
// `step` pixels of the level, when a pass finds the fit worse than the one before, or after
// `passes`. Coarse levels are cheap and get many passes, so the finer ones start close and need few.
struct LevelSchedule {
  int passes;
  double step;
};
constexpr LevelSchedule finestLevel{2, 1e-2};
constexpr LevelSchedule halfLevel{3, 4e-3};
constexpr LevelSchedule coarseLevel{10, 1e-2};
// Mean squared gradient (grey levels² per pixel) below which a frame counts as featureless.
constexpr double featurelessEnergy = 1e-3;
// Smallest ratio of the structure tensor's determinant to its squared trace that still pins down
// both directions.
constexpr double minimumConditioning = 1e-4;

cv::Mat bgraView(const PixelBuffer& buffer) {
  return {int(buffer.height), int(buffer.width), CV_8UC4, baseAddress(buffer), buffer.bytesPerRow};
}

// Keys' cubic convolution weights (a = -0.5) for taps -1, 0, 1, 2 at fraction f in [0, 1).
std::array<float, 4> cubicWeights(double f) {
  const double a = -0.5;
  const auto near = [&](double d) { return ((a + 2) * d - (a + 3)) * d * d + 1; };
  const auto far = [&](double d) { return ((a * d - 5 * a) * d + 8 * a) * d - 4 * a; };
  return {float(far(1 + f)), float(near(f)), float(near(1 - f)), float(far(2 - f))};
}

using Sums = RegistrationSums;

// The pixels whose neighbourhoods stay inside both frames for every shift within `slack` pixels
// of `shift`, inclusive bounds; empty when the frames overlap too little.
struct Region {
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1;
  cv::Point2d centre;
  bool empty() const { return x1 < x0 || y1 < y0; }
};

constexpr double regionSlack = 2;

Region regionFor(cv::Size size, cv::Point2d shift) {
  Region region;
  region.centre = shift;
  if (std::abs(shift.x) > size.width || std::abs(shift.y) > size.height) return region;
  const int left = int(std::floor(shift.x - regionSlack));
  const int right = int(std::floor(shift.x + regionSlack));
  const int up = int(std::floor(shift.y - regionSlack));
  const int down = int(std::floor(shift.y + regionSlack));
  region.x0 = std::max(1, 1 - left);
  region.x1 = std::min(size.width - 2, size.width - 3 - right);
  region.y0 = std::max(1, 1 - up);
  region.y1 = std::min(size.height - 2, size.height - 3 - down);
  return region;
}

// A fixed, evenly spread choice of a row within block `block` of `step` rows.
int rowInBlock(int block, int step) {
  const auto mixed = (std::uint32_t(block) + 1u) * 2654435761u;
  return int((mixed >> 16) % std::uint32_t(step));
}

// The sums over `region` for the hypothesis that content moved by `shift` (later(p + shift) ≈
// earlier(p)). The region stays fixed while the shift converges, so the sums change smoothly.
Sums lucasKanadeSums(const cv::Mat& earlier, const cv::Mat& later, cv::Point2d shift, const Region& region,
                     std::vector<Sums>& rows, const WorkPool& pool) {
  const double floorX = std::floor(shift.x);
  const double floorY = std::floor(shift.y);
  const int ix = int(floorX);
  const int iy = int(floorY);
  const auto wx = cubicWeights(shift.x - floorX);
  const auto wy = cubicWeights(shift.y - floorY);
  const int x0 = region.x0, x1 = region.x1, y0 = region.y0, y1 = region.y1;

  // Tall levels take one row out of each block of `rowStep`, at a place in the block that varies
  // from block to block (fixed, so results repeat): a few hundred full rows pin a shift down to
  // well below a hundredth of a pixel, and rows at a fixed spacing would alias with stripes.
  const int rowStep = std::max(1, earlier.rows / sampledRows);
  const int rowCount = (y1 - y0) / rowStep + 1;
  rows.resize(static_cast<std::size_t>(rowCount));
  // Stripes of at least about 64k pixels, so that small levels do not pay for many threads.
  pool.parallelFor(rowCount, std::max(1, 65536 / (x1 - x0 + 1)), [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> scratch;
    for (std::int64_t r = begin; r < end; ++r) {
      const int y = std::min(y1, y0 + int(r) * rowStep + rowInBlock(int(r), rowStep));
      RegistrationRow row;
      row.above = earlier.ptr<std::uint8_t>(y - 1);
      row.centre = earlier.ptr<std::uint8_t>(y);
      row.below = earlier.ptr<std::uint8_t>(y + 1);
      row.taps = {later.ptr<std::uint8_t>(y + iy - 1), later.ptr<std::uint8_t>(y + iy),
                  later.ptr<std::uint8_t>(y + iy + 1), later.ptr<std::uint8_t>(y + iy + 2)};
      row.tapStart = x0 + ix - 1;
      row.x0 = x0;
      row.x1 = x1;
      row.wx = wx;
      row.wy = wy;
      rows[std::size_t(r)] = registrationRowSums(row, scratch);
    }
  });
  // Rows are added in order, so the result does not depend on how the work was split.
  Sums total;
  for (const Sums& row : rows) {
    total.xx += row.xx;
    total.xy += row.xy;
    total.yy += row.yy;
    total.bx += row.bx;
    total.by += row.by;
    total.cost += row.cost;
    total.count += row.count;
  }
  return total;
}

// Refines `shift` on one level; none when the level is featureless or loses overlap. Stops at an
// update below the schedule's step, at a pass that fits worse than the one before (the shift
// before it stands: content that no single shift explains, such as a zoom, does not converge),
// or after the schedule's passes.
std::optional<cv::Point2d> refine(const cv::Mat& earlier, const cv::Mat& later, cv::Point2d shift,
                                  LevelSchedule schedule, std::vector<Sums>& rows, const WorkPool& pool) {
  Region region = regionFor(earlier.size(), shift);
  cv::Point2d before = shift;
  double costBefore = std::numeric_limits<double>::infinity();
  for (int i = 0; i < schedule.passes; ++i) {
    if (std::abs(shift.x - region.centre.x) > regionSlack ||
        std::abs(shift.y - region.centre.y) > regionSlack) {
      region = regionFor(earlier.size(), shift);
      // Fits over other pixels do not compare.
      costBefore = std::numeric_limits<double>::infinity();
    }
    if (region.empty()) return std::nullopt;
    const Sums sums = lucasKanadeSums(earlier, later, shift, region, rows, pool);
    const double trace = sums.xx + sums.yy;
    const double determinant = sums.xx * sums.yy - sums.xy * sums.xy;
    if (trace / sums.count < featurelessEnergy || determinant <= minimumConditioning * trace * trace) {
      return std::nullopt;
    }
    if (sums.cost > costBefore) return before;
    const double dx = (sums.yy * sums.bx - sums.xy * sums.by) / determinant;
    const double dy = (sums.xx * sums.by - sums.xy * sums.bx) / determinant;
    before = shift;
    costBefore = sums.cost;
    shift.x -= dx;
    shift.y -= dy;
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y)) return std::nullopt;
    if (std::abs(shift.x) > earlier.cols / 2.0 || std::abs(shift.y) > earlier.rows / 2.0) return std::nullopt;
    if (std::hypot(dx, dy) < schedule.step) break;
  }
  return shift;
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

// The content's displacement from `earlier` to `later`, or none.
std::optional<cv::Point2d> registerTranslation(const PreparedFrame& earlier, const PreparedFrame& later,
                                               const WorkPool& pool) {
  if (earlier.width < registrationMinimumSide || earlier.height < registrationMinimumSide)
    return std::nullopt;
  const std::size_t count = earlier.levels.size();
  cv::Mat coarseEarlier, coarseLater, window;
  earlier.levels.back().convertTo(coarseEarlier, CV_32F);
  later.levels.back().convertTo(coarseLater, CV_32F);
  cv::createHanningWindow(window, coarseEarlier.size(), CV_32F);
  cv::Point2d shift = cv::phaseCorrelate(coarseEarlier, coarseLater, window);
  if (!std::isfinite(shift.x) || !std::isfinite(shift.y)) shift = {0, 0};

  std::vector<Sums> rows;
  for (std::size_t level = count; level-- > 0;) {
    const LevelSchedule schedule = level == 0 ? finestLevel : level == 1 ? halfLevel : coarseLevel;
    const auto refined = refine(earlier.levels[level], later.levels[level], shift, schedule, rows, pool);
    if (level == 0) return refined;
    // A coarse level that cannot decide keeps the estimate it was given.
    if (refined) shift = *refined;
    shift *= 2.0;
  }
  return std::nullopt;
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
    auto registration =
        std::async(std::launch::async, [&] { return registerTranslation(earlier, later, pool_); });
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
