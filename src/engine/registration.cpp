#include "engine/registration.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/registration_rows.h"

namespace vantera {
namespace {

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

// The planes as OpenCV matrices over the same memory, read only.
std::vector<cv::Mat> matsOf(std::span<const GreyPlane> planes) {
  std::vector<cv::Mat> mats;
  for (const GreyPlane& plane : planes) {
    mats.emplace_back(int(plane.height), int(plane.width), CV_8UC1, const_cast<std::uint8_t*>(plane.data),
                      plane.stride);
  }
  return mats;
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

}  // namespace

std::optional<Displacement> registerTranslation(std::span<const GreyPlane> earlierPlanes,
                                                std::span<const GreyPlane> laterPlanes,
                                                const WorkPool& pool) {
  if (earlierPlanes.empty() || earlierPlanes.size() != laterPlanes.size()) return std::nullopt;
  if (earlierPlanes[0].width < registrationMinimumSide || earlierPlanes[0].height < registrationMinimumSide)
    return std::nullopt;
  const std::vector<cv::Mat> earlierLevels = matsOf(earlierPlanes);
  const std::vector<cv::Mat> laterLevels = matsOf(laterPlanes);
  const std::size_t count = earlierLevels.size();
  cv::Mat coarseEarlier, coarseLater, window;
  earlierLevels.back().convertTo(coarseEarlier, CV_32F);
  laterLevels.back().convertTo(coarseLater, CV_32F);
  cv::createHanningWindow(window, coarseEarlier.size(), CV_32F);
  cv::Point2d shift = cv::phaseCorrelate(coarseEarlier, coarseLater, window);
  if (!std::isfinite(shift.x) || !std::isfinite(shift.y)) shift = {0, 0};

  std::vector<Sums> rows;
  for (std::size_t level = count; level-- > 0;) {
    const LevelSchedule schedule = level == 0 ? finestLevel : level == 1 ? halfLevel : coarseLevel;
    const auto refined = refine(earlierLevels[level], laterLevels[level], shift, schedule, rows, pool);
    if (level == 0) {
      if (!refined) return std::nullopt;
      return Displacement{refined->x, refined->y};
    }
    // A coarse level that cannot decide keeps the estimate it was given.
    if (refined) shift = *refined;
    shift *= 2.0;
  }
  return std::nullopt;
}

}  // namespace vantera
