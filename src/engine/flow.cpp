#include "engine/flow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "base/cpu.h"
#include "base/unset_vector.h"
#include "engine/patch_lanes.h"
#include "engine/shared.h"

namespace vantera {
namespace {

constexpr int patch = flowPatchSize;
constexpr float patchPixels = float(patch * patch);
// The levels' dense motion, two floats a pixel: every value is written before it is read, so the
// planes are not cleared when they grow.
using DensePlane = Plane<float, UnsetAllocator<float>>;
// Patch rows searched one after the other, each taking over what the rows above found. The
// stripes are fixed by the picture, not by the threads, so the result is too.
constexpr int stripeRows = 8;
// A patch of the finest level that still fits worse than this mean-normalised squared difference
// per pixel after its descent may hold a small object that moved further than the coarser levels,
// which blur it away, could follow: displacements on a grid of this spacing and reach around its
// own [pixels] are tried, and the best, after its own descent, is taken when it leaves less than
// this share of the difference.
constexpr float poorFit = 50.0f;
constexpr int aroundSpacing = 6;
constexpr int aroundReach = 24;
constexpr float aroundGain = 0.1f;
// Where that finds nothing, whole-pixel displacements on a finer grid of a wider reach [pixels],
// taken only when they leave this share of the difference: among so many a poor patch finds a
// spurious fit more easily. The grid has every second displacement along each axis; which of the
// four such grids (even or odd along x and along y) a patch searches alternates from patch to
// patch of the level's grid, so that the patches over a small object, which a textured object
// fits within a pixel only, try every whole-pixel displacement between them at the cost of one
// grid each, and what one finds spreads over the others.
constexpr int wideSpacing = 2;
constexpr int wideReach = 48;
constexpr float wideGain = 0.04f;
// A wide-search result that leaves less than this share, though more than wideGain's, is taken
// only where the other direction found its reverse at the place it leads to: a spurious fit is
// seldom found both ways, a small object's own motion is.
constexpr float mutualGain = 0.3f;
// Either is taken only when the best displacement of the grid farther than wideSpacing from it
// along x or y leaves more than its difference plus this share of the patch's own: a repeating
// texture, or a flat one, fits a patch at many places alike, a small object at one.
constexpr float wideMargin = 0.15f;
// A patch that still fits poorly after that tries its neighbours' displacements, and takes the
// best when it leaves less than this share of its difference: a far motion found for part of a
// small object spreads over the rest of it, in this many steps of one patch each before and
// after the directions' exchange.
constexpr float spreadGain = 0.3f;
constexpr int spreadSteps = 2;
// A displacement that moves a patch's own by more than this [pixels] is a new motion for it.
constexpr float newMotion = 1.0f;
// The descent follows a motion from the coarser level's start only a few pixels: an object too
// small for a coarser level's patches but moving further than that at the first level that
// resolves it (a hand-held object moving 60 pixels in a small frame) would keep the motion of what
// lies around it, and the finest level's searches reach only so far. So on the levels from
// nearFirstLevel on, a patch that still fits worse than poorFit after its descent (on the
// coarsest, which starts from no motion, every patch) also tries each whole-pixel displacement
// within nearReach of its own [pixels of that level], and takes the best, after its own descent,
// when it leaves less than nearGain of the difference. Level 1 is left out: as many patches as a
// quarter of the finest level's, and the finest level's searches reach what it would add.
constexpr int nearFirstLevel = 2;
constexpr int nearReach = 8;
constexpr float nearGain = 0.5f;
// Rows of dense motion made at a time.
constexpr int bandRows = 16;
// The finest level's dense motion blurs motion edges over about a patch, as every pixel takes the
// mean of the patches over it. Where the motion this many pixels left, right, above or below a
// pixel differs from its own by more than edgeSpread pixels, each of those motions is tried on
// the pixel's 3 x 3 neighbourhood, and the best is taken when it leaves less than edgeShare of
// the absolute grey difference its own leaves, and at least edgeMargin grey levels per pixel
// less: the edge then follows the picture's edges instead of the patch grid's.
constexpr std::array<int, 2> edgeReaches{2, 3};
constexpr float edgeSpread = 1.0f;
constexpr float edgeShare = 0.6f;
constexpr float edgeMargin = 4.0f;
// A descent step shorter than this [pixels] ends the descent.
constexpr float smallestStep = 0.01f;
// Damping of the descent, added to the structure tensor's diagonal: patches whose gradients are
// weaker than about one grey level per pixel take shorter steps than plain Gauss-Newton ones, so
// that flat areas keep the motion they started with instead of following noise.
constexpr float damping = patchPixels;

// Eight pixels of a row from `p` on, resampled `fx` of a pixel to the right.
[[gnu::always_inline]] inline Lanes across(const float* p, float fx) {
  return load(p) * (1.0f - fx) + load(p + 1) * fx;
}

// For each pixel along a side, the first and last patch over it.
struct Cover {
  std::vector<int> first;
  std::vector<int> last;
};

Cover patchCover(const std::vector<int>& positions, int side) {
  Cover cover{std::vector<int>(std::size_t(side), int(positions.size())),
              std::vector<int>(std::size_t(side), -1)};
  for (int i = 0; i < int(positions.size()); ++i) {
    for (int x = positions[std::size_t(i)]; x < positions[std::size_t(i)] + patch; ++x) {
      cover.first[std::size_t(x)] = std::min(cover.first[std::size_t(x)], i);
      cover.last[std::size_t(x)] = std::max(cover.last[std::size_t(x)], i);
    }
  }
  return cover;
}

// One patch of the search: its displacement, how well it fits, and what its template needs.
struct Patch {
  float ux = 0;
  float uy = 0;
  float ssd = 0;
  float sumX = 0;  // sums of the template's gradients
  float sumY = 0;
  float inverseXX = 0;  // inverse of the damped, mean-normalised structure tensor
  float inverseXY = 0;
  float inverseYY = 0;
};

// Mean-normalised squared difference between the template at (x0, y0) in `from` and `to`
// displaced by (ux, uy), with the descent's right-hand side.
struct Residual {
  float ssd = 0;
  float bx = 0;
  float by = 0;
};

// A displacement offered to a patch, and how well it fitted where it was found (none: infinite).
struct CrossCandidate {
  float ux = 0;
  float uy = 0;
  float ssd = std::numeric_limits<float>::infinity();
};

struct Direction {
  const FlowLevel* from = nullptr;
  const FlowLevel* to = nullptr;
  const std::vector<int>* xs = nullptr;
  const std::vector<int>* ys = nullptr;
  std::vector<Patch>* patches = nullptr;
  const DensePlane* coarser = nullptr;  // dense motion of the coarser level, or empty
  bool finest = false;                  // level 0
  bool nearSearch = false;              // from level nearFirstLevel on
  // On the finest level: the wide-search results waiting for the other direction's word, and the
  // patches that took a new displacement once both directions were searched.
  std::vector<CrossCandidate>* tentative = nullptr;
  std::vector<std::uint8_t>* changed = nullptr;
};

[[gnu::always_inline]] inline Residual residual(const Direction& d, const Patch& p, int x0, int y0, float ux,
                                                float uy) {
  const float px = float(x0) + ux;
  const float py = float(y0) + uy;
  const float left = std::floor(px);
  const float top = std::floor(py);
  const float fx = px - left;
  const float fy = py - top;
  const float gy = 1.0f - fy;
  const FlowLevel& to = *d.to;
  const FlowLevel& from = *d.from;
  // What the patch reads, from its first pixel on: the rows of `to` under it and the template's
  // gradients.
  const PlaneView<const float> source{to.at(int(left), int(top)), patch + 1, patch + 1, to.padded.stride};
  const PlaneView<const float> gradX{from.gradients.plane(0).row(y0) + x0, patch, patch,
                                     from.gradients.stride};
  const PlaneView<const float> gradY{from.gradients.plane(1).row(y0) + x0, patch, patch,
                                     from.gradients.stride};
  Lanes upper = across(source.row(0), fx);
  Lanes sd{};
  Lanes sdd{};
  Lanes sxd{};
  Lanes syd{};
  for (int r = 0; r < patch; ++r) {
    const Lanes lower = across(source.row(r + 1), fx);
    const Lanes diff = (upper * gy + lower * fy) - load(from.at(x0, y0 + r));
    sd += diff;
    sdd += diff * diff;
    sxd += load(gradX.row(r)) * diff;
    syd += load(gradY.row(r)) * diff;
    upper = lower;
  }
  const float sum = laneSum(sd);
  const float mean = sum / patchPixels;
  return {laneSum(sdd) - sum * mean, laneSum(sxd) - p.sumX * mean, laneSum(syd) - p.sumY * mean};
}

// Keeps a displacement inside the reach of the replicated border.
[[gnu::always_inline]] inline void clampDisplacement(const FlowLevel& to, int x0, int y0, float& ux,
                                                     float& uy) {
  const auto lowest = float(-flowBorder);
  ux = std::clamp(ux, lowest - float(x0), float(to.width - patch - 1 + flowBorder - x0));
  uy = std::clamp(uy, lowest - float(y0), float(to.height - patch - 1 + flowBorder - y0));
}

// Gauss-Newton steps from the patch's displacement, whose residual is `e`, while they improve it;
// returns the residual of the displacement it ends at.
[[gnu::always_inline]] inline Residual descend(const Direction& d, Patch& p, int x0, int y0, Residual e,
                                               int steps) {
  for (int k = 0; k < steps; ++k) {
    const float dx = p.inverseXX * e.bx + p.inverseXY * e.by;
    const float dy = p.inverseXY * e.bx + p.inverseYY * e.by;
    if (!(dx * dx + dy * dy >= smallestStep * smallestStep)) break;
    float ux = p.ux - dx;
    float uy = p.uy - dy;
    clampDisplacement(*d.to, x0, y0, ux, uy);
    const Residual next = residual(d, p, x0, y0, ux, uy);
    if (!(next.ssd < e.ssd)) break;
    p.ux = ux;
    p.uy = uy;
    e = next;
  }
  p.ssd = e.ssd;
  return e;
}

// Takes the displacement (ux, uy), kept within reach, when it fits the patch better than its own,
// whose residual `e` is. The patch's own displacement would leave the same residual, so it is not
// weighed again (neighbours often share a displacement).
[[gnu::always_inline]] inline void tryDisplacement(const Direction& d, Patch& p, int x0, int y0, float ux,
                                                   float uy, Residual& e) {
  clampDisplacement(*d.to, x0, y0, ux, uy);
  if (ux == p.ux && uy == p.uy) return;
  const Residual candidate = residual(d, p, x0, y0, ux, uy);
  if (candidate.ssd < e.ssd) {
    p.ux = ux;
    p.uy = uy;
    e = candidate;
  }
}

// Takes a neighbour's displacement when it fits the patch better than its own.
[[gnu::always_inline]] inline void tryNeighbour(const Direction& d, Patch& p, int x0, int y0,
                                                const Patch& other, Residual& e) {
  tryDisplacement(d, p, x0, y0, other.ux, other.uy, e);
}

// The best displacement on the grid around the patch's own, into `p` and `e`.
[[gnu::always_inline]] inline void searchAround(const Direction& d, Patch& p, int x0, int y0, Residual& e) {
  const float centreX = p.ux;
  const float centreY = p.uy;
  for (int sy = -aroundReach; sy <= aroundReach; sy += aroundSpacing) {
    for (int sx = -aroundReach; sx <= aroundReach; sx += aroundSpacing) {
      if (sx != 0 || sy != 0) tryDisplacement(d, p, x0, y0, centreX + float(sx), centreY + float(sy), e);
    }
  }
}

// The best whole-pixel displacement within nearReach of the patch's own, into `p` and `e`; of equal
// differences the first in row order wins.
[[gnu::always_inline]] inline void searchNear(const Direction& d, Patch& p, int x0, int y0, Residual& e) {
  const float centreX = std::round(p.ux);
  const float centreY = std::round(p.uy);
  for (int sy = -nearReach; sy <= nearReach; ++sy) {
    for (int sx = -nearReach; sx <= nearReach; ++sx)
      tryDisplacement(d, p, x0, y0, centreX + float(sx), centreY + float(sy), e);
  }
}

// The most displacements along x or y of the wide search's grid, and the most groups of wideLanes
// of them one grid row has.
constexpr int wideSteps = 2 * wideReach / wideSpacing + 1;
constexpr int wideGroups = (wideSteps + wideLanes - 1) / wideLanes;

// The sums of the products of the centred template's columns 2 pair and 2 pair + 1 with the
// squares at `groups` groups of wideLanes displacements of one grid row: the patch's even columns
// read from `evenColumns` on, its odd ones from `oddColumns`, both `stride` apart. Every group is
// summed at once, so that each weight is read once for the row, not once for each group; the sums
// are named values, which stay in registers.
template <int groups>
[[gnu::always_inline]] inline std::array<Lanes, groups> columnPairSums(
    const std::array<float, patch * patch>& centred, const float* evenColumns, const float* oddColumns,
    std::size_t stride, int pair) {
  static_assert(groups <= wideGroups && wideGroups == 7, "one named sum for each group");
  Lanes s0{};
  Lanes s1{};
  Lanes s2{};
  Lanes s3{};
  Lanes s4{};
  Lanes s5{};
  Lanes s6{};
  const float* even = evenColumns + pair;
  const float* odd = oddColumns + pair;
  for (int r = 0; r < patch; ++r) {
    const std::size_t at = std::size_t(r) * patch + std::size_t(pair) * 2;
    const float evenWeight = centred[at];
    const float oddWeight = centred[at + 1];
    const auto add = [&](Lanes& sum, int g) {
      if (g >= groups) return;
      sum += evenWeight * load(even + g * wideLanes);
      sum += oddWeight * load(odd + g * wideLanes);
    };
    add(s0, 0);
    add(s1, 1);
    add(s2, 2);
    add(s3, 3);
    add(s4, 4);
    add(s5, 5);
    add(s6, 6);
    even += stride;
    odd += stride;
  }
  const std::array<Lanes, wideGroups> sums{s0, s1, s2, s3, s4, s5, s6};
  std::array<Lanes, groups> out{};
  std::copy_n(sums.begin(), groups, out.begin());
  return out;
}

// The correlation of the centred template with the squares at `groups` groups of wideLanes
// displacements of one grid row, into `correlations`. Four sums, each over two of the patch's
// columns, keep the adds from waiting on each other; each takes its terms in row order.
template <int groups>
[[gnu::always_inline]] inline void correlateGroups(const std::array<float, patch * patch>& centred,
                                                   const float* evenColumns, const float* oddColumns,
                                                   std::size_t stride,
                                                   std::span<Lanes, wideGroups> correlations) {
  static_assert(groups >= 1 && groups <= wideGroups && patch == 8);
  const auto first = columnPairSums<groups>(centred, evenColumns, oddColumns, stride, 0);
  const auto second = columnPairSums<groups>(centred, evenColumns, oddColumns, stride, 1);
  std::array<Lanes, groups> left{};
  for (int g = 0; g < groups; ++g) left[std::size_t(g)] = first[std::size_t(g)] + second[std::size_t(g)];
  const auto third = columnPairSums<groups>(centred, evenColumns, oddColumns, stride, 2);
  const auto fourth = columnPairSums<groups>(centred, evenColumns, oddColumns, stride, 3);
  for (int g = 0; g < groups; ++g) {
    const auto at = std::size_t(g);
    correlations[at] = left[at] + (third[at] + fourth[at]);
  }
}

// correlateGroups for `rows` grid rows (wideSpacing apart), the first one's first even and odd
// columns at `evenColumns` and `oddColumns`, into `correlations`; the number of groups, known only
// at run time, is at most `most`.
template <int most = wideGroups>
[[gnu::always_inline]] inline void correlateRows(
    int groups, const std::array<float, patch * patch>& centred, const float* evenColumns,
    const float* oddColumns, std::size_t stride, int rows,
    std::span<std::array<Lanes, wideGroups>, wideSteps> correlations) {
  if constexpr (most > 1) {
    if (groups < most)
      return correlateRows<most - 1>(groups, centred, evenColumns, oddColumns, stride, rows, correlations);
  }
  for (int k = 0; k < rows; ++k) {
    const std::size_t offset = std::size_t(k * wideSpacing) * stride;
    correlateGroups<most>(centred, evenColumns + offset, oddColumns + offset, stride,
                          correlations[std::size_t(k)]);
  }
}

// The best whole-pixel displacement on a grid of wideSpacing within wideReach of none, as far as
// the border reaches, even or odd along x and y as `oddX` and `oddY` say, into `p` and `e`: an
// object that moved further than any level could follow. Returns the difference the runner-up
// leaves, the best displacement farther than wideSpacing from it (none: infinite).
// The mean-normalised difference at each displacement is the spread of `to` under the patch plus
// the template's, less twice their correlation (the template taken less its mean); wideLanes
// displacements along a row are weighed at once from the planes split by parity.
[[gnu::always_inline]] inline float searchWide(const Direction& d, Patch& p, int x0, int y0, Residual& e,
                                               int oddX, int oddY) {
  static_assert(wideSpacing == 2, "the planes split by parity hold every second column");
  constexpr float none = std::numeric_limits<float>::infinity();
  const FlowLevel& to = *d.to;
  const FlowLevel& from = *d.from;
  // The first displacement of the wanted parity within reach.
  const auto withParity = [](int v, int odd) { return v + ((v ^ odd) & 1); };
  const int lowX = withParity(std::max(-wideReach, -flowBorder - x0), oddX);
  const int highX = std::min(wideReach, to.width - patch - 1 + flowBorder - x0);
  const int lowY = withParity(std::max(-wideReach, -flowBorder - y0), oddY);
  const int highY = std::min(wideReach, to.height - patch - 1 + flowBorder - y0);
  if (lowX > highX || lowY > highY) return none;
  const auto [centred, templateSpread] = centredPatch([&](int r) { return from.at(x0, y0 + r); });
  const int count = (highX - lowX) / wideSpacing + 1;
  // The first padded column of the patch at the lowest displacement; every displacement tried
  // keeps each column's parity.
  const int firstColumn = x0 + flowBorder + lowX;
  // The patch's even columns (0, 2, ...) have the first column's parity, its odd ones the other.
  const PlaneView<const float> sameParity = to.columnsByParity.plane(std::size_t(firstColumn & 1));
  const PlaneView<const float> otherParity = to.columnsByParity.plane(std::size_t(1 - (firstColumn & 1)));
  const int evenStart = firstColumn >> 1;
  const int oddStart = (firstColumn + 1) >> 1;
  // The spread of the square at each displacement, held where its first column is.
  const PlaneView<const float> spreads = to.spreadsByParity.plane(std::size_t(firstColumn & 1));
  const Lanes lane = {0, 1, 2, 3, 4, 5, 6, 7};
  const Lanes unreached = Lanes{} + none;
  constexpr auto near = float(wideSpacing);
  WideLanes lanes;
  const int groups = (count + wideLanes - 1) / wideLanes;
  // Every grid row's correlations first, then the search through them: the sums then have the
  // registers to themselves. Only the groups and rows written are read, so they start unset.
  std::array<std::array<Lanes, wideGroups>, wideSteps> correlations;
  const int firstTop = y0 + lowY + flowBorder;
  correlateRows(groups, centred, sameParity.row(firstTop) + evenStart, otherParity.row(firstTop) + oddStart,
                sameParity.stride, (highY - lowY) / wideSpacing + 1, correlations);
  for (int dy = lowY; dy <= highY; dy += wideSpacing) {
    const int top = y0 + dy + flowBorder;
    const Lanes y = Lanes{} + float(dy);
    const std::array<Lanes, wideGroups>& row = correlations[std::size_t((dy - lowY) / wideSpacing)];
    for (int q = 0; q < count; q += wideLanes) {
      const Lanes correlation = row[std::size_t(q / wideLanes)];
      const Lanes spread = load(spreads.row(top) + evenStart + q);
      const Lanes index = lane + float(q);
      const Lanes value = index < float(count) ? spread + templateSpread - 2.0f * correlation : unreached;
      const Lanes x = float(lowX) + float(wideSpacing) * index;
      weigh(lanes, value, x, y, near);
    }
  }
  const auto [best, runnerUp] = bestOfLanes(lanes, wideSpacing);
  if (best.value < e.ssd) tryDisplacement(d, p, x0, y0, float(best.x), float(best.y), e);
  return runnerUp;
}

// Bilinear sample of a dense two-channel field, clamped to its border; levels are at least a
// patch a side.
std::array<float, 2> sampleDense(const DensePlane& field, float x, float y) {
  const auto width = int(field.width);
  const auto height = int(field.height);
  x = std::clamp(x, 0.0f, float(width - 1));
  y = std::clamp(y, 0.0f, float(height - 1));
  const int x0 = std::min(int(x), width - 2);
  const int y0 = std::min(int(y), height - 2);
  const int x1 = x0 + 1;
  const int y1 = y0 + 1;
  const float fx = x - float(x0);
  const float fy = y - float(y0);
  std::array<float, 2> out{};
  for (std::size_t c = 0; c < 2; ++c) {
    const auto at = [&](int xx, int yy) { return field.row(yy)[2 * std::size_t(xx) + c]; };
    const float upper = at(x0, y0) * (1.0f - fx) + at(x1, y0) * fx;
    const float lower = at(x0, y1) * (1.0f - fx) + at(x1, y1) * fx;
    out[c] = upper * (1.0f - fy) + lower * fy;
  }
  return out;
}

// The template statistics of every patch of a stripe and their first displacements, from the
// coarser level's motion at the patch centres.
void startPatches(const Direction& d, int firstRow, int endRow) {
  const FlowLevel& from = *d.from;
  const auto countX = int(d.xs->size());
  for (int j = firstRow; j < endRow; ++j) {
    const int y0 = (*d.ys)[std::size_t(j)];
    for (int i = 0; i < countX; ++i) {
      const int x0 = (*d.xs)[std::size_t(i)];
      Patch& p = (*d.patches)[std::size_t(j) * std::size_t(countX) + std::size_t(i)];
      p = Patch{};
      Lanes lx{};
      Lanes ly{};
      Lanes lxx{};
      Lanes lxy{};
      Lanes lyy{};
      const PlaneView<const float> gradX{from.gradients.plane(0).row(y0) + x0, patch, patch,
                                         from.gradients.stride};
      const PlaneView<const float> gradY{from.gradients.plane(1).row(y0) + x0, patch, patch,
                                         from.gradients.stride};
      for (int r = 0; r < patch; ++r) {
        const Lanes gx = load(gradX.row(r));
        const Lanes gy = load(gradY.row(r));
        lx += gx;
        ly += gy;
        lxx += gx * gx;
        lxy += gx * gy;
        lyy += gy * gy;
      }
      const float sx = laneSum(lx);
      const float sy = laneSum(ly);
      const float sxx = laneSum(lxx);
      const float sxy = laneSum(lxy);
      const float syy = laneSum(lyy);
      const float hxx = sxx - sx * sx / patchPixels + damping;
      const float hxy = sxy - sx * sy / patchPixels;
      const float hyy = syy - sy * sy / patchPixels + damping;
      const float determinant = hxx * hyy - hxy * hxy;
      p.sumX = sx;
      p.sumY = sy;
      p.inverseXX = hyy / determinant;
      p.inverseXY = -hxy / determinant;
      p.inverseYY = hxx / determinant;
      if (!d.coarser->elements.empty()) {
        const float cx = (float(x0) + 0.5f * float(patch)) * 0.5f - 0.5f;
        const float cy = (float(y0) + 0.5f * float(patch)) * 0.5f - 0.5f;
        const auto motion = sampleDense(*d.coarser, cx, cy);
        p.ux = 2.0f * motion[0];
        p.uy = 2.0f * motion[1];
        clampDisplacement(*d.to, x0, y0, p.ux, p.uy);
      }
    }
  }
}

// The search over one stripe of patch rows: a pass down and right taking over the left and upper
// neighbours' results (and on the finest level searching around poorly fitting patches), then a
// pass back up and left taking over the right and lower ones.
void searchStripe(const Direction& d, int firstRow, int endRow, int iterations) {
  startPatches(d, firstRow, endRow);
  const auto countX = int(d.xs->size());
  const auto index = [&](int i, int j) { return std::size_t(j) * std::size_t(countX) + std::size_t(i); };
  std::vector<Patch>& patches = *d.patches;
  const int firstSteps = iterations / 2;
  // The residual of each patch's displacement as the first pass leaves it, where the second
  // starts: nothing moves a patch between its turns.
  std::vector<Residual> held(std::size_t(endRow - firstRow) * std::size_t(countX));
  const auto heldAt = [&](int i, int j) -> Residual& { return held[index(i, j - firstRow)]; };
  for (int j = firstRow; j < endRow; ++j) {
    const int y0 = (*d.ys)[std::size_t(j)];
    for (int i = 0; i < countX; ++i) {
      const int x0 = (*d.xs)[std::size_t(i)];
      Patch& p = patches[index(i, j)];
      Residual e = residual(d, p, x0, y0, p.ux, p.uy);
      if (i > 0) tryNeighbour(d, p, x0, y0, patches[index(i - 1, j)], e);
      if (j > firstRow) tryNeighbour(d, p, x0, y0, patches[index(i, j - 1)], e);
      Residual& own = heldAt(i, j);
      own = descend(d, p, x0, y0, e, firstSteps);
      if (d.nearSearch && (d.coarser->elements.empty() || p.ssd > poorFit * patchPixels)) {
        Patch found = p;
        Residual start = own;
        searchNear(d, found, x0, y0, start);
        const Residual reached = descend(d, found, x0, y0, start, firstSteps);
        if (found.ssd < nearGain * p.ssd) {
          p = found;
          own = reached;
        }
      }
      if (d.finest && p.ssd > poorFit * patchPixels) {
        Patch found = p;
        Residual start = own;
        searchAround(d, found, x0, y0, start);
        const Residual reached = descend(d, found, x0, y0, start, firstSteps);
        if (found.ssd < aroundGain * p.ssd) {
          p = found;
          own = reached;
        } else {
          found = p;
          start = own;
          const float runnerUp = searchWide(d, found, x0, y0, start, i & 1, j & 1);
          const Residual far = descend(d, found, x0, y0, start, firstSteps);
          const bool standsOut = runnerUp - found.ssd > wideMargin * p.ssd;
          if (standsOut && found.ssd < wideGain * p.ssd) {
            p = found;
            own = far;
          } else if (standsOut && found.ssd < mutualGain * p.ssd) {
            (*d.tentative)[index(i, j)] = CrossCandidate{found.ux, found.uy, found.ssd};
          }
        }
      }
    }
  }
  for (int j = endRow - 1; j >= firstRow; --j) {
    const int y0 = (*d.ys)[std::size_t(j)];
    for (int i = countX - 1; i >= 0; --i) {
      const int x0 = (*d.xs)[std::size_t(i)];
      Patch& p = patches[index(i, j)];
      Residual e = heldAt(i, j);
      if (i + 1 < countX) tryNeighbour(d, p, x0, y0, patches[index(i + 1, j)], e);
      if (j + 1 < endRow) tryNeighbour(d, p, x0, y0, patches[index(i, j + 1)], e);
      descend(d, p, x0, y0, e, iterations - firstSteps);
    }
  }
}

// The patch of the grid nearest where patch (i, j) of `d` lands when moved by (ux, uy); both
// directions of a level share the grid.
std::size_t landingPatch(const Direction& d, int i, int j, float ux, float uy, int stride) {
  const auto countX = int(d.xs->size());
  const auto countY = int(d.ys->size());
  const auto nearest = [&](float position, int count) {
    return std::clamp(int(std::lround(position / float(stride))), 0, count - 1);
  };
  return std::size_t(nearest(float((*d.ys)[std::size_t(j)]) + uy, countY)) * std::size_t(countX) +
         std::size_t(nearest(float((*d.xs)[std::size_t(i)]) + ux, countX));
}

// A displacement for each patch of one direction taken from the other direction's patches: each
// of those (or those `offering` marks, if given), moved by its own displacement, offers its
// reverse to the patch nearest where it lands, the best-fitting one kept. A motion the search
// found one way only is then tried the other way.
std::vector<CrossCandidate> crossCandidates(const Direction& other, int stride,
                                            const std::vector<std::uint8_t>* offering = nullptr) {
  const auto countX = int(other.xs->size());
  const auto countY = int(other.ys->size());
  std::vector<CrossCandidate> candidates(other.patches->size());
  for (int j = 0; j < countY; ++j) {
    for (int i = 0; i < countX; ++i) {
      const std::size_t at = std::size_t(j) * std::size_t(countX) + std::size_t(i);
      if (offering != nullptr && (*offering)[at] == 0) continue;
      const Patch& p = (*other.patches)[at];
      CrossCandidate& c = candidates[landingPatch(other, i, j, p.ux, p.uy, stride)];
      if (p.ssd < c.ssd) c = CrossCandidate{-p.ux, -p.uy, p.ssd};
    }
  }
  return candidates;
}

// The tentative wide-search results of `d` whose reverse the other direction holds, as its own
// displacement or as a tentative result of its own, at the patch nearest where they lead; the
// rest are left without a candidate.
std::vector<CrossCandidate> agreedTentatives(const Direction& d, const Direction& other, int stride) {
  const auto countX = int(d.xs->size());
  const auto countY = int(d.ys->size());
  std::vector<CrossCandidate> agreed(d.patches->size());
  // Within this distance [pixels] of each other's reverse, two displacements agree.
  constexpr float agreement = 2.0f;
  const auto reverses = [&](const CrossCandidate& t, float ux, float uy) {
    return (t.ux + ux) * (t.ux + ux) + (t.uy + uy) * (t.uy + uy) < agreement * agreement;
  };
  for (int j = 0; j < countY; ++j) {
    for (int i = 0; i < countX; ++i) {
      const std::size_t at = std::size_t(j) * std::size_t(countX) + std::size_t(i);
      const CrossCandidate& t = (*d.tentative)[at];
      if (!std::isfinite(t.ssd)) continue;
      const std::size_t there = landingPatch(d, i, j, t.ux, t.uy, stride);
      const CrossCandidate& back = (*other.tentative)[there];
      const Patch& q = (*other.patches)[there];
      if (reverses(t, q.ux, q.uy) || (std::isfinite(back.ssd) && reverses(t, back.ux, back.uy)))
        agreed[at] = t;
    }
  }
  return agreed;
}

void tryCrossCandidates(const Direction& d, const std::vector<CrossCandidate>& candidates, int firstRow,
                        int endRow, int iterations) {
  const auto countX = int(d.xs->size());
  for (int j = firstRow; j < endRow; ++j) {
    const int y0 = (*d.ys)[std::size_t(j)];
    for (int i = 0; i < countX; ++i) {
      const std::size_t index = std::size_t(j) * std::size_t(countX) + std::size_t(i);
      const CrossCandidate& c = candidates[index];
      if (!std::isfinite(c.ssd)) continue;
      const int x0 = (*d.xs)[std::size_t(i)];
      Patch& p = (*d.patches)[index];
      Residual e = residual(d, p, x0, y0, p.ux, p.uy);
      const float before = e.ssd;
      tryDisplacement(d, p, x0, y0, c.ux, c.uy, e);
      if (e.ssd < before) descend(d, p, x0, y0, e, iterations);
    }
  }
}

__attribute__((target("avx"), flatten)) void tryCrossCandidatesAvx(
    const Direction& d, const std::vector<CrossCandidate>& candidates, int firstRow, int endRow,
    int iterations) {
  tryCrossCandidates(d, candidates, firstRow, endRow, iterations);
}

// A patch's state after a step that reads its neighbours' states, set once all are read.
struct PatchUpdate {
  std::size_t index = 0;
  Patch patch;
};

// One step of the spreading over rows [firstRow, endRow): each poorly fitting patch tries its
// four neighbours' displacements; the best, after its descent, goes to `updates` when it leaves
// less than spreadGain of the patch's difference.
void spreadRows(const Direction& d, int firstRow, int endRow, int iterations,
                std::vector<PatchUpdate>& updates) {
  const auto countX = int(d.xs->size());
  const auto countY = int(d.ys->size());
  const std::vector<Patch>& patches = *d.patches;
  for (int j = firstRow; j < endRow; ++j) {
    const int y0 = (*d.ys)[std::size_t(j)];
    for (int i = 0; i < countX; ++i) {
      const std::size_t index = std::size_t(j) * std::size_t(countX) + std::size_t(i);
      if (!(patches[index].ssd > poorFit * patchPixels)) continue;
      const int x0 = (*d.xs)[std::size_t(i)];
      Patch p = patches[index];
      Residual e = residual(d, p, x0, y0, p.ux, p.uy);
      const float start = e.ssd;
      if (i > 0) tryNeighbour(d, p, x0, y0, patches[index - 1], e);
      if (i + 1 < countX) tryNeighbour(d, p, x0, y0, patches[index + 1], e);
      if (j > 0) tryNeighbour(d, p, x0, y0, patches[index - std::size_t(countX)], e);
      if (j + 1 < countY) tryNeighbour(d, p, x0, y0, patches[index + std::size_t(countX)], e);
      if (!(e.ssd < spreadGain * start)) continue;
      descend(d, p, x0, y0, e, iterations);
      updates.push_back(PatchUpdate{index, p});
    }
  }
}

__attribute__((target("avx"), flatten)) void spreadRowsAvx(const Direction& d, int firstRow, int endRow,
                                                           int iterations,
                                                           std::vector<PatchUpdate>& updates) {
  spreadRows(d, firstRow, endRow, iterations, updates);
}

__attribute__((target("avx"), flatten)) void searchStripeAvx(const Direction& d, int firstRow, int endRow,
                                                             int iterations) {
  searchStripe(d, firstRow, endRow, iterations);
}

// Sums, over the patches on rows [firstRow, endRow) of a level, of their displacements weighted by
// the inverse square of how far each misses the pixel's grey level (at least one level), and of the
// weights (planes 0, 1 and 2). Every pixel takes its patches in the same order whatever the rows
// asked for. Each band clears its own rows first, so the planes are not cleared when they grow.
using MotionSums = PlaneSet<float, 3, UnsetAllocator<float>>;

void sumPatchMotion(const Direction& d, const Cover& rows, int firstRow, int endRow, MotionSums& sums) {
  const FlowLevel& from = *d.from;
  const FlowLevel& to = *d.to;
  // The sums' rows are packed: the rows asked for are one run of memory.
  for (std::size_t k = 0; k < 3; ++k) std::fill(sums.plane(k).row(firstRow), sums.plane(k).row(endRow), 0.0f);
  const auto countX = d.xs->size();
  const Lanes one = Lanes{} + 1.0f;
  const PlaneView<float> planeX = sums.plane(0);
  const PlaneView<float> planeY = sums.plane(1);
  const PlaneView<float> planeWeights = sums.plane(2);
  for (int j = rows.first[std::size_t(firstRow)]; j <= rows.last[std::size_t(endRow - 1)]; ++j) {
    const int y0 = (*d.ys)[std::size_t(j)];
    const int firstY = std::max(y0, firstRow);
    const int endY = std::min(y0 + patch, endRow);
    // Patch by patch, its rows one after the other: a pixel still takes its patches in the same
    // order, and what depends on the patch's column alone is worked out once.
    for (std::size_t i = 0; i < countX; ++i) {
      const Patch& p = (*d.patches)[std::size_t(j) * countX + i];
      const int x0 = (*d.xs)[i];
      const float px = float(x0) + p.ux;
      const float left = std::floor(px);
      const float fx = px - left;
      for (int y = firstY; y < endY; ++y) {
        const float py = float(y) + p.uy;
        const float top = std::floor(py);
        const float fy = py - top;
        const PlaneView<const float> source{to.at(int(left), int(top)), patch + 1, 2, to.padded.stride};
        const Lanes upper = across(source.row(0), fx);
        const Lanes lower = across(source.row(1), fx);
        const Lanes miss = upper * (1.0f - fy) + lower * fy - load(from.at(x0, y));
        const Lanes distance = miss < 0.0f ? -miss : miss;
        const Lanes capped = distance > one ? distance : one;
        const Lanes weight = one / (capped * capped);
        float* sumX = planeX.row(y) + x0;
        float* sumY = planeY.row(y) + x0;
        float* weights = planeWeights.row(y) + x0;
        const Lanes newX = load(sumX) + weight * p.ux;
        const Lanes newY = load(sumY) + weight * p.uy;
        const Lanes newWeights = load(weights) + weight;
        std::memcpy(sumX, &newX, sizeof newX);
        std::memcpy(sumY, &newY, sizeof newY);
        std::memcpy(weights, &newWeights, sizeof newWeights);
      }
    }
  }
}

// Rows of a level's dense motion: the weighted mean of the patches over each pixel.
void densifyRows(const Direction& d, const Cover& rows, int firstRow, int endRow, MotionSums& sums,
                 DensePlane& dense) {
  sumPatchMotion(d, rows, firstRow, endRow, sums);
  // Both fields have packed rows: the rows asked for are one run of pixels.
  const float* sumX = sums.plane(0).row(firstRow);
  const float* sumY = sums.plane(1).row(firstRow);
  const float* weights = sums.plane(2).row(firstRow);
  float* out = dense.row(firstRow);
  const std::size_t count = std::size_t(endRow - firstRow) * std::size_t(d.from->width);
  for (std::size_t at = 0; at < count; ++at) {
    out[2 * at] = sumX[at] / weights[at];
    out[2 * at + 1] = sumY[at] / weights[at];
  }
}

__attribute__((target("avx"), flatten)) void densifyRowsAvx(const Direction& d, const Cover& rows,
                                                            int firstRow, int endRow, MotionSums& sums,
                                                            DensePlane& dense) {
  densifyRows(d, rows, firstRow, endRow, sums, dense);
}

// Four floats, of which the neighbourhood's three columns use the first three.
using Quad = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Quad loadQuad(const float* p) {
  Quad v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The sum of absolute grey differences over the 3 x 3 pixels around (x, y) of the finest level
// between `from` and `to` displaced by (ux, uy) (bilinear, the displaced square kept within the
// reach of the border), row by row; once it reaches `bound` the sum so far is returned.
float neighbourhoodMiss(const Direction& d, int x, int y, float ux, float uy, float bound) {
  const FlowLevel& from = *d.from;
  const FlowLevel& to = *d.to;
  const auto lowest = float(1 - flowBorder);
  const float px = std::clamp(float(x) + ux, lowest, float(to.width + flowBorder - 4));
  const float py = std::clamp(float(y) + uy, lowest, float(to.height + flowBorder - 3));
  const float left = std::floor(px);
  const float top = std::floor(py);
  const float fx = px - left;
  const float fy = py - top;
  // The 4 x 4 pixels of `to` under the displaced square, resampled across.
  const float* source = to.at(int(left) - 1, int(top) - 1);
  std::array<Quad, 4> across{};
  for (std::size_t r = 0; r < 4; ++r) {
    const float* row = source + r * to.padded.stride;
    across[r] = loadQuad(row) * (1.0f - fx) + loadQuad(row + 1) * fx;
  }
  float sum = 0;
  for (std::size_t j = 0; j < 3; ++j) {
    const Quad miss =
        loadQuad(from.at(x - 1, y - 1 + int(j))) - (across[j] * (1.0f - fy) + across[j + 1] * fy);
    const Quad distance = miss < 0.0f ? -miss : miss;
    sum += distance[0] + distance[1] + distance[2];
    if (!(sum < bound)) break;
  }
  return sum;
}

// The motions edgeReaches to the left and right of pixel x of the row `own` (clamped to the row),
// and above and below it in the rows `rowsApart` (above, below, for each reach).
std::array<const float*, 4 * edgeReaches.size()> motionsAround(
    const float* own, const std::array<const float*, 2 * edgeReaches.size()>& rowsApart, int width, int x) {
  std::array<const float*, 4 * edgeReaches.size()> around{};
  for (std::size_t k = 0; k < edgeReaches.size(); ++k) {
    const int r = edgeReaches[k];
    around[4 * k] = own + 2 * std::max(x - r, 0);
    around[4 * k + 1] = own + 2 * std::min(x + r, width - 1);
    around[4 * k + 2] = rowsApart[2 * k] + 2 * x;
    around[4 * k + 3] = rowsApart[2 * k + 1] + 2 * x;
  }
  return around;
}

// Whether a motion around pixel x differs from its own by more than edgeSpread pixels.
std::uint8_t movedAround(const float* own, const std::array<const float*, 2 * edgeReaches.size()>& rowsApart,
                         int width, int x) {
  const float ux = own[2 * x];
  const float uy = own[2 * x + 1];
  float farthest = 0;
  for (const float* v : motionsAround(own, rowsApart, width, x))
    farthest = std::max(farthest, squaredLength(v[0] - ux, v[1] - uy));
  return farthest > edgeSpread * edgeSpread ? 1 : 0;
}

// Rows [firstRow, endRow) of the finest level's dense motion with its motion edges moved onto the
// picture's (see edgeReaches), into `out`; `dense` is read only.
void settleEdgeRows(const Direction& d, const DensePlane& dense, int firstRow, int endRow,
                    Plane<float>& out) {
  const int width = d.from->width;
  const int height = d.from->height;
  constexpr float margin = 9.0f * edgeMargin;
  constexpr int reach = *std::max_element(edgeReaches.begin(), edgeReaches.end());
  std::vector<std::uint8_t> moved(static_cast<std::size_t>(width));
  for (int y = firstRow; y < endRow; ++y) {
    const float* own = dense.row(y);
    float* settled = out.row(y);
    std::copy(own, own + 2 * std::size_t(width), settled);
    // The rows each reach looks at above and below.
    std::array<const float*, 2 * edgeReaches.size()> rowsApart{};
    for (std::size_t k = 0; k < edgeReaches.size(); ++k) {
      rowsApart[2 * k] = dense.row(std::max(y - edgeReaches[k], 0));
      rowsApart[2 * k + 1] = dense.row(std::min(y + edgeReaches[k], height - 1));
    }
    // Most pixels lie away from motion edges: one pass over the motions around tells, four pixels
    // at a time where those around lie inside the row.
    int at = 0;
    for (; at < reach; ++at) moved[std::size_t(at)] = movedAround(own, rowsApart, width, at);
    for (; at + 4 + reach <= width; at += 4) {
      const Lanes centre = load(own + 2 * at);
      Lanes farthest{};
      for (std::size_t k = 0; k < edgeReaches.size(); ++k) {
        const int r = edgeReaches[k];
        for (const float* v : {own + 2 * (at - r), own + 2 * (at + r), rowsApart[2 * k] + 2 * at,
                               rowsApart[2 * k + 1] + 2 * at}) {
          const Lanes step = load(v) - centre;
          const Lanes squares = step * step;
          // Lanes 2 i and 2 i + 1 hold pixel i's distance along x and y.
          const Lanes length = squares + __builtin_shufflevector(squares, squares, 1, 0, 3, 2, 5, 4, 7, 6);
          farthest = length > farthest ? length : farthest;
        }
      }
      for (std::size_t i = 0; i < 4; ++i)
        moved[std::size_t(at) + i] = farthest[2 * i] > edgeSpread * edgeSpread;
    }
    for (; at < width; ++at) moved[std::size_t(at)] = movedAround(own, rowsApart, width, at);
    for (int x = 0; x < width; ++x) {
      if (moved[std::size_t(x)] == 0) continue;
      const float ux = own[2 * x];
      const float uy = own[2 * x + 1];
      const auto around = motionsAround(own, rowsApart, width, x);
      std::array<const float*, 4 * edgeReaches.size()> others;
      std::size_t count = 0;
      for (const float* v : around) {
        if (!(squaredLength(v[0] - ux, v[1] - uy) > edgeSpread * edgeSpread)) continue;
        const bool tried = std::any_of(others.begin(), others.begin() + std::ptrdiff_t(count),
                                       [&](const float* o) { return o[0] == v[0] && o[1] == v[1]; });
        if (!tried) others[count++] = v;
      }
      const float start = neighbourhoodMiss(d, x, y, ux, uy, std::numeric_limits<float>::infinity());
      // Only a motion that leaves less than this is taken, and the first of the least.
      float best = std::min(edgeShare * start, start - margin);
      if (!(best > 0.0f)) continue;
      const float* chosen = nullptr;
      for (std::size_t k = 0; k < count; ++k) {
        const float miss = neighbourhoodMiss(d, x, y, others[k][0], others[k][1], best);
        if (miss < best) {
          best = miss;
          chosen = others[k];
        }
      }
      if (chosen != nullptr) {
        settled[2 * x] = chosen[0];
        settled[2 * x + 1] = chosen[1];
      }
    }
  }
}

__attribute__((target("avx"), flatten)) void settleEdgeRowsAvx(const Direction& d, const DensePlane& dense,
                                                               int firstRow, int endRow, Plane<float>& out) {
  settleEdgeRows(d, dense, firstRow, endRow, out);
}

// The steps of the search on a level, compiled for the baseline and for AVX: the same bits.
struct FlowKernels {
  void (*searchStripe)(const Direction& d, int firstRow, int endRow, int iterations) = nullptr;
  void (*tryCrossCandidates)(const Direction& d, const std::vector<CrossCandidate>& candidates, int firstRow,
                             int endRow, int iterations) = nullptr;
  void (*spreadRows)(const Direction& d, int firstRow, int endRow, int iterations,
                     std::vector<PatchUpdate>& updates) = nullptr;
  void (*densifyRows)(const Direction& d, const Cover& rows, int firstRow, int endRow, MotionSums& sums,
                      DensePlane& dense) = nullptr;
  void (*settleEdgeRows)(const Direction& d, const DensePlane& dense, int firstRow, int endRow,
                         Plane<float>& out) = nullptr;
};
constexpr KernelVariant<FlowKernels> flowVariants[] = {
    {InstructionSet::baseline,
     "sse2",
     {searchStripe, tryCrossCandidates, spreadRows, densifyRows, settleEdgeRows}},
    {InstructionSet::avx,
     "avx",
     {searchStripeAvx, tryCrossCandidatesAvx, spreadRowsAvx, densifyRowsAvx, settleEdgeRowsAvx}},
};

}  // namespace

void patchFlows(const WorkPool& pool, const FlowPyramid& a, const FlowPyramid& b, const FlowSearch& search,
                Plane<float>& forward, Plane<float>& backward) {
  reshape(forward, 0, 0, 0);
  reshape(backward, 0, 0, 0);
  if (a.levels.empty() || a.levels.size() != b.levels.size()) return;
  const FlowKernels& kernels = chooseKernel(std::span(flowVariants));
  std::array<std::vector<Patch>, 2> patches;
  std::array<DensePlane, 2> coarser;
  std::array<DensePlane, 2> dense;
  std::array<MotionSums, 2> sums;
  std::array<std::vector<CrossCandidate>, 2> tentative;
  std::array<std::vector<std::uint8_t>, 2> changed;
  std::vector<std::vector<PatchUpdate>> updates;  // of each task of a spreading step
  for (std::size_t l = a.levels.size(); l-- > 0;) {
    const FlowLevel& levelA = a.levels[l];
    const FlowLevel& levelB = b.levels[l];
    const std::vector<int> xs = patchPositions(levelA.width, search.patchStride);
    const std::vector<int> ys = patchPositions(levelA.height, search.patchStride);
    const Cover rows = patchCover(ys, levelA.height);
    std::array<Direction, 2> directions;
    for (std::size_t k = 0; k < 2; ++k) {
      patches[k].resize(xs.size() * ys.size());
      reshape(dense[k], levelA.width, levelA.height, 2 * std::size_t(levelA.width));
      directions[k] = Direction{
          k == 0 ? &levelA : &levelB, k == 0 ? &levelB : &levelA, &xs, &ys, &patches[k], &coarser[k], l == 0};
      directions[k].nearSearch = l >= std::size_t(nearFirstLevel);
      if (l == 0) {
        tentative[k].assign(patches[k].size(), CrossCandidate{});
        directions[k].tentative = &tentative[k];
        changed[k].assign(patches[k].size(), 0);
        directions[k].changed = &changed[k];
      }
    }
    const int stripes = (int(ys.size()) + stripeRows - 1) / stripeRows;
    pool.parallelFor(2 * stripes, 1, [&](std::int64_t begin, std::int64_t end) {
      for (auto task = int(begin); task < int(end); ++task) {
        const Direction& d = directions[std::size_t(task / stripes)];
        const int firstRow = (task % stripes) * stripeRows;
        const int endRow = std::min(firstRow + stripeRows, int(ys.size()));
        kernels.searchStripe(d, firstRow, endRow, search.iterations);
      }
    });
    // On the finest level the wide-search results both directions agree on are taken, then each
    // direction tries what the other found; far motions spread over the poorly fitting patches
    // around them before and after that, and what changed is offered to the other direction once
    // more.
    if (l == 0) {
      // Each patch tries its candidate, or its neighbours' displacements, on its own, so the work
      // is spread by patch rows.
      const auto countY = std::int64_t(ys.size());
      const auto tryEach = [&](const std::array<std::vector<CrossCandidate>, 2>& candidates) {
        pool.parallelFor(2 * countY, 1, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t task = begin; task < end; ++task) {
            const auto k = std::size_t(task / countY);
            const auto row = int(task % countY);
            kernels.tryCrossCandidates(directions[k], candidates[k], row, row + 1, search.iterations / 2);
          }
        });
      };
      const auto eachDirection = [&](auto&& offer) {
        std::array<std::vector<CrossCandidate>, 2> candidates;
        pool.both([&] { candidates[0] = offer(directions[0], directions[1]); },
                  [&] { candidates[1] = offer(directions[1], directions[0]); });
        return candidates;
      };
      // Every step reads the patches as the one before left them: the updates are set after.
      updates.resize(2 * std::size_t(countY));
      const auto spread = [&] {
        pool.parallelFor(2 * countY, 1, [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t task = begin; task < end; ++task) {
            const auto row = int(task % countY);
            updates[std::size_t(task)].clear();
            kernels.spreadRows(directions[std::size_t(task / countY)], row, row + 1, search.iterations / 2,
                               updates[std::size_t(task)]);
          }
        });
        for (std::int64_t task = 0; task < 2 * countY; ++task) {
          const auto k = std::size_t(task / countY);
          for (const PatchUpdate& update : updates[std::size_t(task)]) {
            patches[k][update.index] = update.patch;
            changed[k][update.index] = 1;
          }
        }
      };
      tryEach(eachDirection([&](const Direction& d, const Direction& other) {
        return agreedTentatives(d, other, search.patchStride);
      }));
      for (int step = 0; step < spreadSteps; ++step) spread();
      // The patches the exchange gives a new motion are marked as changed, its refinements not.
      std::array<std::vector<std::array<float, 2>>, 2> before;
      for (std::size_t k = 0; k < 2; ++k) {
        before[k].resize(patches[k].size());
        for (std::size_t at = 0; at < patches[k].size(); ++at)
          before[k][at] = {patches[k][at].ux, patches[k][at].uy};
      }
      tryEach(eachDirection([&](const Direction&, const Direction& other) {
        return crossCandidates(other, search.patchStride);
      }));
      for (std::size_t k = 0; k < 2; ++k) {
        for (std::size_t at = 0; at < patches[k].size(); ++at) {
          const float moved =
              squaredLength(patches[k][at].ux - before[k][at][0], patches[k][at].uy - before[k][at][1]);
          if (moved > newMotion * newMotion) changed[k][at] = 1;
        }
      }
      for (int step = 0; step < spreadSteps; ++step) spread();
      tryEach(eachDirection([&](const Direction&, const Direction& other) {
        return crossCandidates(other, search.patchStride, other.changed);
      }));
    }
    const int bands = (levelA.height + bandRows - 1) / bandRows;
    for (MotionSums& s : sums) reshape(s, levelA.width, levelA.height, std::size_t(levelA.width));
    pool.parallelFor(2 * bands, 1, [&](std::int64_t begin, std::int64_t end) {
      for (auto task = int(begin); task < int(end); ++task) {
        const std::size_t k = std::size_t(task / bands);
        const int firstRow = (task % bands) * bandRows;
        const int endRow = std::min(firstRow + bandRows, levelA.height);
        kernels.densifyRows(directions[k], rows, firstRow, endRow, sums[k], dense[k]);
      }
    });
    if (l == 0) {
      // The flows take the settled motion.
      for (Plane<float>* settled : {&forward, &backward})
        reshape(*settled, levelA.width, levelA.height, 2 * std::size_t(levelA.width));
      // Its work gathers along the motion edges, in a few rows: spread row by row.
      pool.parallelFor(2 * std::int64_t(levelA.height), 1, [&](std::int64_t begin, std::int64_t end) {
        for (auto task = int(begin); task < int(end); ++task) {
          const std::size_t k = std::size_t(task / levelA.height);
          const int row = task % levelA.height;
          kernels.settleEdgeRows(directions[k], dense[k], row, row + 1, k == 0 ? forward : backward);
        }
      });
    } else {
      for (std::size_t k = 0; k < 2; ++k) std::swap(coarser[k], dense[k]);
    }
  }
}

}  // namespace vantera
