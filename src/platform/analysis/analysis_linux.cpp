// Registration: phase correlation on a coarse pyramid level, then Lucas-Kanade translation
// refinement (inverse compositional, separable cubic resampling) down to full resolution.
// Dense flow: OpenCV's DIS with variational refinement, or, for frames too small for it, the
// registration's translation at every pixel.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <future>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "platform/analysis/analysis.h"
#include "base/parallel.h"

namespace vantera {
namespace {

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
// Convergence: the last update below this many pixels of the level.
constexpr double finestStep = 1e-3;
constexpr double coarseStep = 1e-2;
constexpr int finestIterations = 30;
constexpr int coarseIterations = 10;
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

// Gauss-Newton sums of one pass: structure tensor of the earlier frame and its products with the
// residual, over the pixels whose neighbourhoods lie inside both frames.
struct Sums {
  double xx = 0, xy = 0, yy = 0, bx = 0, by = 0;
  double count = 0;
};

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

// The sums over `region` for the hypothesis that content moved by `shift` (later(p + shift) ≈
// earlier(p)). The region stays fixed while the shift converges, so the sums change smoothly.
Sums lucasKanadeSums(const cv::Mat& earlier, const cv::Mat& later, cv::Point2d shift, const Region& region) {
  const double floorX = std::floor(shift.x);
  const double floorY = std::floor(shift.y);
  const int ix = int(floorX);
  const int iy = int(floorY);
  const auto wx = cubicWeights(shift.x - floorX);
  const auto wy = cubicWeights(shift.y - floorY);
  const int x0 = region.x0, x1 = region.x1, y0 = region.y0, y1 = region.y1;

  const int rowCount = y1 - y0 + 1;
  std::vector<Sums> rows(static_cast<std::size_t>(rowCount));
  // Stripes of at least about 32k pixels, so that small levels do not pay for many threads.
  parallelFor(rowCount, std::max(1, 32768 / (x1 - x0 + 1)), [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> column(std::size_t(x1 - x0 + 4));
    for (std::int64_t r = begin; r < end; ++r) {
      const int y = y0 + int(r);
      const float* above = earlier.ptr<float>(y - 1);
      const float* centre = earlier.ptr<float>(y);
      const float* below = earlier.ptr<float>(y + 1);
      const float* taps[4] = {later.ptr<float>(y + iy - 1), later.ptr<float>(y + iy),
                              later.ptr<float>(y + iy + 1), later.ptr<float>(y + iy + 2)};
      // Vertical pass over the columns the horizontal taps need.
      const int c0 = x0 + ix - 1;
      for (std::size_t k = 0; k < column.size(); ++k) {
        const std::size_t c = std::size_t(c0) + k;
        column[k] = wy[0] * taps[0][c] + wy[1] * taps[1][c] + wy[2] * taps[2][c] + wy[3] * taps[3][c];
      }
      Sums sums;
      for (int x = x0; x <= x1; ++x) {
        const std::size_t k = std::size_t(x - x0);
        const float sample =
            wx[0] * column[k] + wx[1] * column[k + 1] + wx[2] * column[k + 2] + wx[3] * column[k + 3];
        const float residual = sample - centre[x];
        const float gx = 0.5f * (centre[x + 1] - centre[x - 1]);
        const float gy = 0.5f * (below[x] - above[x]);
        sums.xx += double(gx * gx);
        sums.xy += double(gx * gy);
        sums.yy += double(gy * gy);
        sums.bx += double(gx * residual);
        sums.by += double(gy * residual);
      }
      sums.count = double(x1 - x0 + 1);
      rows[std::size_t(r)] = sums;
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
    total.count += row.count;
  }
  return total;
}

// Refines `shift` on one level; none when the level is featureless, loses overlap or does not
// converge within `iterations`.
std::optional<cv::Point2d> refine(const cv::Mat& earlier, const cv::Mat& later, cv::Point2d shift,
                                  int iterations, double step) {
  Region region = regionFor(earlier.size(), shift);
  for (int i = 0; i < iterations; ++i) {
    if (std::abs(shift.x - region.centre.x) > regionSlack ||
        std::abs(shift.y - region.centre.y) > regionSlack) {
      region = regionFor(earlier.size(), shift);
    }
    if (region.empty()) return std::nullopt;
    const Sums sums = lucasKanadeSums(earlier, later, shift, region);
    const double trace = sums.xx + sums.yy;
    const double determinant = sums.xx * sums.yy - sums.xy * sums.xy;
    if (trace / sums.count < featurelessEnergy || determinant <= minimumConditioning * trace * trace) {
      return std::nullopt;
    }
    const double dx = (sums.yy * sums.bx - sums.xy * sums.by) / determinant;
    const double dy = (sums.xx * sums.by - sums.xy * sums.bx) / determinant;
    shift.x -= dx;
    shift.y -= dy;
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y)) return std::nullopt;
    if (std::abs(shift.x) > earlier.cols / 2.0 || std::abs(shift.y) > earlier.rows / 2.0) return std::nullopt;
    if (std::hypot(dx, dy) < step) return shift;
  }
  return std::nullopt;
}

// The content's displacement from `earlier` to `later` (both 8-bit grey), or none.
std::optional<cv::Point2d> registerTranslation(const cv::Mat& earlier, const cv::Mat& later) {
  if (earlier.cols < registrationMinimumSide || earlier.rows < registrationMinimumSide) return std::nullopt;
  std::vector<cv::Mat> earlierLevels(1), laterLevels(1);
  earlier.convertTo(earlierLevels[0], CV_32F);
  later.convertTo(laterLevels[0], CV_32F);
  while (std::max(earlierLevels.back().cols, earlierLevels.back().rows) > coarsestSide &&
         std::min(earlierLevels.back().cols, earlierLevels.back().rows) >= 2 * registrationMinimumSide) {
    cv::Mat a, b;
    cv::pyrDown(earlierLevels.back(), a);
    cv::pyrDown(laterLevels.back(), b);
    earlierLevels.push_back(std::move(a));
    laterLevels.push_back(std::move(b));
  }

  const cv::Mat& coarseEarlier = earlierLevels.back();
  const cv::Mat& coarseLater = laterLevels.back();
  cv::Mat window;
  cv::createHanningWindow(window, coarseEarlier.size(), CV_32F);
  // phaseCorrelate may apply the window in place, so it gets copies.
  cv::Point2d shift = cv::phaseCorrelate(coarseEarlier.clone(), coarseLater.clone(), window);
  if (!std::isfinite(shift.x) || !std::isfinite(shift.y)) shift = {0, 0};

  for (std::size_t level = earlierLevels.size(); level-- > 0;) {
    const bool finest = level == 0;
    const auto refined =
        refine(earlierLevels[level], laterLevels[level], shift, finest ? finestIterations : coarseIterations,
               finest ? finestStep : coarseStep);
    if (finest) return refined;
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

class OpenCvAnalysis final : public ImageAnalysis {
 public:
  OpenCvAnalysis() : dis_(cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)) {
    dis_->setPatchSize(disPatchSize);
    dis_->setPatchStride(disPatchStride);
    dis_->setGradientDescentIterations(disDescentIterations);
    dis_->setVariationalRefinementIterations(disRefinementIterations);
  }

  std::variant<PairAnalysis, AnalysisError> analyse(const PixelBuffer& earlier,
                                                    const PixelBuffer& later) override {
    if (earlier.width > INT_MAX || earlier.height > INT_MAX || earlier.width != later.width ||
        earlier.height != later.height) {
      return AnalysisError{"frame size not supported by the analysis"};
    }
    try {
      return analyseGrey(grey(earlier), grey(later));
    } catch (const cv::Exception& error) {
      return AnalysisError{oneLine(error.err.empty() ? error.what() : error.err)};
    } catch (const std::bad_alloc&) {
      return AnalysisError{"out of memory"};
    }
  }

 private:
  static cv::Mat grey(const PixelBuffer& buffer) {
    cv::Mat out;
    cv::cvtColor(bgraView(buffer), out, cv::COLOR_BGRA2GRAY);
    return out;
  }

  PairAnalysis analyseGrey(const cv::Mat& earlier, const cv::Mat& later) {
    const bool dense = std::min(earlier.cols, earlier.rows) >= disMinimumSide &&
                       std::max(earlier.cols, earlier.rows) >= 2 * disMinimumSide;
    // The registration runs beside the flow; both spread their own work over all cores.
    auto registration = std::async(std::launch::async, [&] { return registerTranslation(earlier, later); });
    PairAnalysis result;
    result.flow = createPixelBuffer(earlier.cols, earlier.rows, pixelFormatTwoComponentFloat);
    if (!result.flow) {
      registration.wait();
      throw std::bad_alloc();
    }
    cv::Mat flow(earlier.rows, earlier.cols, CV_32FC2, baseAddress(*result.flow), result.flow->bytesPerRow);
    if (dense) {
      const int longSide = std::max(earlier.cols, earlier.rows);
      int finestScale = 0;
      while (finestScale < disFinestScaleLimit && (longSide >> (finestScale + 1)) >= disFinestSide)
        ++finestScale;
      dis_->setFinestScale(finestScale);
      // DIS would take a field of the frame's size as its starting estimate, which costs it more
      // than a copy; it writes into a block of its own.
      cv::Mat computed;
      dis_->calc(earlier, later, computed);
      parallelFor(flow.rows, 32, [&](std::int64_t begin, std::int64_t end) {
        computed.rowRange(int(begin), int(end)).copyTo(flow.rowRange(int(begin), int(end)));
      });
    }
    const auto shift = registration.get();
    if (!dense) flow.setTo(shift ? cv::Scalar(shift->x, shift->y) : cv::Scalar(0, 0));
    if (shift) result.translation = Translation{-shift->x, shift->y};
    return result;
  }

  cv::Ptr<cv::DISOpticalFlow> dis_;
};

}  // namespace

std::unique_ptr<ImageAnalysis> makeImageAnalysis() { return std::make_unique<OpenCvAnalysis>(); }

}  // namespace vantera
