// What the patch flow and the small objects' fine search share: eight-float lanes, the patch grid
// along a side, a patch's template less its mean, and the best and runner-up of a whole-pixel
// search weighed eight displacements at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/flow.h"

namespace vantera {

// Eight floats: two SSE registers on any x86-64, one AVX register where the processor has it;
// lane by lane the same arithmetic, so the same bits.
// Their helpers are always inlined, so no value of them crosses a call.
using Lanes = float __attribute__((vector_size(32)));
#pragma GCC diagnostic ignored "-Wpsabi"
static_assert(wideLanes == sizeof(Lanes) / sizeof(float));

[[gnu::always_inline]] inline Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline float laneSum(Lanes v) {
  return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// The patch grid along a side: positions of the patches' first columns (or rows), `stride` apart,
// the last one flush with the far edge so that every pixel is covered.
inline std::vector<int> patchPositions(int side, int stride) {
  const int count = (side - flowPatchSize + stride - 1) / stride + 1;
  std::vector<int> positions(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) positions[std::size_t(i)] = std::min(i * stride, side - flowPatchSize);
  return positions;
}

// A patch less its mean, row after row, and its spread (the sum of its squared deviations).
struct CentredPatch {
  std::array<float, flowPatchSize * flowPatchSize> values{};
  float spread = 0;
};

// The patch whose row r starts at rowAt(r).
template <class RowAt>
[[gnu::always_inline]] inline CentredPatch centredPatch(const RowAt& rowAt) {
  static_assert(flowPatchSize == wideLanes, "a patch row is one lane set");
  float mean = 0;
  for (int r = 0; r < flowPatchSize; ++r) mean += laneSum(load(rowAt(r)));
  mean /= float(flowPatchSize * flowPatchSize);
  CentredPatch c;
  for (int r = 0; r < flowPatchSize; ++r) {
    const Lanes row = load(rowAt(r)) - mean;
    std::memcpy(&c.values[std::size_t(r) * flowPatchSize], &row, sizeof row);
    c.spread += laneSum(row * row);
  }
  return c;
}

// A displacement of a whole-pixel search and the difference it leaves (none: infinite).
struct WideFit {
  float value = std::numeric_limits<float>::infinity();
  int x = 0;
  int y = 0;
};

// Of equal differences the first in row order wins.
[[gnu::always_inline]] inline bool fitsBetter(const WideFit& a, const WideFit& b) {
  return a.value < b.value || (a.value == b.value && (a.y < b.y || (a.y == b.y && a.x < b.x)));
}

// The best and the runner-up of the displacements each lane of a whole-pixel search weighed: the
// runner-up the best of those farther than `near` from the lane's best along x or y.
struct WideLanes {
  Lanes best = Lanes{} + std::numeric_limits<float>::infinity();
  Lanes bestX{};
  Lanes bestY{};
  Lanes second = Lanes{} + std::numeric_limits<float>::infinity();
  Lanes secondX{};
  Lanes secondY{};
};

// Weighs the differences `value` left at displacements (x, y), one a lane. A new best far from the
// old one makes the old one the runner-up; a new best near it leaves the runner-up as it was.
[[gnu::always_inline]] inline void weigh(WideLanes& lanes, Lanes value, Lanes x, Lanes y, float near) {
  const Lanes awayX = x - lanes.bestX;
  const Lanes awayY = y - lanes.bestY;
  const auto far = (awayX > near) | (awayX < -near) | (awayY > near) | (awayY < -near);
  const auto better = value < lanes.best;
  const auto demoted = better & far;
  const auto second = ~better & far & (value < lanes.second);
  lanes.second = demoted ? lanes.best : (second ? value : lanes.second);
  lanes.secondX = demoted ? lanes.bestX : (second ? x : lanes.secondX);
  lanes.secondY = demoted ? lanes.bestY : (second ? y : lanes.secondY);
  lanes.best = better ? value : lanes.best;
  lanes.bestX = better ? x : lanes.bestX;
  lanes.bestY = better ? y : lanes.bestY;
}

// The best of all lanes, and the difference the best farther than `near` from it leaves.
struct WideBest {
  WideFit best;
  float runnerUp = std::numeric_limits<float>::infinity();
};

[[gnu::always_inline]] inline WideBest bestOfLanes(const WideLanes& lanes, int near) {
  WideBest out;
  for (int k = 0; k < wideLanes; ++k) {
    const WideFit fit{lanes.best[k], int(lanes.bestX[k]), int(lanes.bestY[k])};
    if (fitsBetter(fit, out.best)) out.best = fit;
  }
  for (int k = 0; k < wideLanes; ++k) {
    for (const WideFit& fit : {WideFit{lanes.best[k], int(lanes.bestX[k]), int(lanes.bestY[k])},
                               WideFit{lanes.second[k], int(lanes.secondX[k]), int(lanes.secondY[k])}}) {
      if (std::abs(fit.x - out.best.x) > near || std::abs(fit.y - out.best.y) > near)
        out.runnerUp = std::min(out.runnerUp, fit.value);
    }
  }
  return out;
}

}  // namespace vantera
