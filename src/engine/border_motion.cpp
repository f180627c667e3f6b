// Motion carried past the frame's edges from what moves with it: which pixels hold their motion
// (the anchors), scans along rows and columns towards each edge, the nearest anchors' motion.
#include "engine/border_motion.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/flow.h"
#include "engine/shared.h"

namespace vantera {
namespace {

// A motion pixel's motion is held where the reverse flow at the pixel nearest its target brings
// it back within this many motion pixels: the patch found the same thing both ways.
constexpr float borderHeld = 1.0f;
// An anchor lands at most borderLanding motion pixels from the edge the scan goes towards: the
// part still in view of something leaving lands right at the edge, and a pixel landing farther
// in moves with something else (the pixels between fail for another reason, as where they are
// being covered).
constexpr float borderLanding = 1.5f * float(flowPatchSize);
// The motion the anchors lend: the median of each component over the anchorCount nearest that
// move alike (each within borderHeld of the next), so that one anchor's flow noise is not carried
// over the whole part that left.
constexpr int anchorCount = 5;
// Columns one piece of the column scans takes.
constexpr std::int64_t columnGrain = 64;

// Whether each pixel of a direction's flow holds its motion, its target inside the frame, and
// the range of the held motion along each row and over the frame: no scan need begin before an
// anchor landing within borderLanding of its edge could lie.
struct Holds {
  Plane<std::uint8_t> held;
  std::vector<float> rowLowest;  // of x along each row; none held: the most there is
  std::vector<float> rowHighest;
  float lowestY = 0;
  float highestY = 0;
};

constexpr float unbounded = 1e30f;

Holds holdsOf(const WorkPool& pool, const MotionField& flow, const MotionField& reverse) {
  const std::int64_t w = flow.width;
  const std::int64_t h = flow.height;
  Holds result;
  // Every value is written below.
  reshape(result.held, w, h, std::size_t(w));
  result.rowLowest.assign(std::size_t(h), unbounded);
  result.rowHighest.assign(std::size_t(h), -unbounded);
  std::vector<float> rowLowestY(std::size_t(h), unbounded);
  std::vector<float> rowHighestY(std::size_t(h), -unbounded);
  const float limit = borderHeld * borderHeld;
  const float right = float(w) - 0.5f;
  const float bottom = float(h) - 0.5f;
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* f = flow.row(y);
      std::uint8_t* out = result.held.row(y);
      float lowX = unbounded;
      float highX = -unbounded;
      float lowY = unbounded;
      float highY = -unbounded;
      for (std::int64_t x = 0; x < w; ++x) {
        const float tx = float(x) + f[2 * x];
        const float ty = float(y) + f[2 * x + 1];
        if (!(tx > -0.5f && tx < right && ty > -0.5f && ty < bottom)) {
          out[x] = 0;
          continue;
        }
        // Inside, truncation rounds to the nearest pixel.
        const float* back = reverse.row(std::int64_t(ty + 0.5f)) + 2 * std::int64_t(tx + 0.5f);
        const bool holds = squaredLength(f[2 * x] + back[0], f[2 * x + 1] + back[1]) <= limit;
        out[x] = holds ? 1 : 0;
        if (!holds) continue;
        lowX = std::min(lowX, f[2 * x]);
        highX = std::max(highX, f[2 * x]);
        lowY = std::min(lowY, f[2 * x + 1]);
        highY = std::max(highY, f[2 * x + 1]);
      }
      result.rowLowest[std::size_t(y)] = lowX;
      result.rowHighest[std::size_t(y)] = highX;
      rowLowestY[std::size_t(y)] = lowY;
      rowHighestY[std::size_t(y)] = highY;
    }
  });
  result.lowestY = *std::min_element(rowLowestY.begin(), rowLowestY.end());
  result.highestY = *std::max_element(rowHighestY.begin(), rowHighestY.end());
  return result;
}

// Where a scan towards the end of a line of `count` pixels need begin (an anchor landing within
// borderLanding of the far edge moves by at most `highest`), and where one towards its start
// (at most `lowest`): before either, no pixel is taken.
std::int64_t scanStartTowardsEnd(std::int64_t count, float highest) {
  const float from = float(count) - 0.5f - borderLanding - highest - 1.0f;
  if (!(from > 0.0f)) return 0;
  return from >= float(count) ? count : std::int64_t(from);
}

std::int64_t scanStartTowardsStart(std::int64_t count, float lowest) {
  const float from = borderLanding - 0.5f - lowest + 1.0f;
  if (!(from >= 0.0f)) return -1;
  return from >= float(count - 1) ? count - 1 : std::int64_t(from);
}

// The median of the first n values, the upper one of two.
float middle(std::array<float, anchorCount> values, int n) {
  for (int i = 1; i < n; ++i) {
    for (int j = i; j > 0 && values[std::size_t(j)] < values[std::size_t(j - 1)]; --j) {
      std::swap(values[std::size_t(j)], values[std::size_t(j - 1)]);
    }
  }
  return values[std::size_t(n / 2)];
}

// One row or column of a direction's flow: `count` pixels, `heldStep` and `motionStep` elements
// apart in `holds` and `motion` (whose pixels not held are written), and in `distances` as in
// `holds` (how far the anchors whose motion each pixel took lie; none: the most there is);
// `axis` 0 along x, 1 along y.
struct Line {
  const std::uint8_t* holds = nullptr;
  std::ptrdiff_t heldStep = 1;
  float* motion = nullptr;
  std::ptrdiff_t motionStep = 2;
  std::uint16_t* distances = nullptr;
  std::int64_t count = 0;
  int axis = 0;
};

// Every pixel of the line not held takes the motion of the nearest anchors before it along the
// scan, where that motion carries it out across the edge the scan goes towards and lands the
// nearest anchor within borderLanding of that edge. Anchors are never written, so their motion is
// read from the flow as it is being changed. The anchors' median is worked out once for each
// run of pixels that follows them. The scan begins at `first`.
void scanLine(const Line& line, bool towardsEnd, std::int64_t first) {
  const std::int64_t step = towardsEnd ? 1 : -1;
  const float edge = towardsEnd ? float(line.count) - 0.5f : -0.5f;
  const auto along = [&](std::int64_t k) { return line.motion + k * line.motionStep; };
  std::int64_t nearest = -1;
  bool changed = false;
  Vec2 lent;
  for (std::int64_t k = first; k >= 0 && k < line.count; k += step) {
    if (line.holds[k * line.heldStep] != 0) {
      nearest = k;
      changed = true;
      continue;
    }
    if (nearest < 0) continue;
    if (changed) {
      // Back from the nearest anchor over those that move alike, up to anchorCount.
      std::array<float, anchorCount> xs{};
      std::array<float, anchorCount> ys{};
      int n = 0;
      for (std::int64_t j = nearest; j >= 0 && j < line.count && n < anchorCount; j -= step) {
        if (line.holds[j * line.heldStep] == 0) continue;
        const float* v = along(j);
        if (n > 0 && squaredLength(v[0] - xs[std::size_t(n - 1)], v[1] - ys[std::size_t(n - 1)]) >
                         borderHeld * borderHeld) {
          break;
        }
        xs[std::size_t(n)] = v[0];
        ys[std::size_t(n)] = v[1];
        ++n;
      }
      lent = {middle(xs, n), middle(ys, n)};
      changed = false;
    }
    const float move = line.axis == 0 ? lent.x : lent.y;
    const float landing = float(nearest) + move;
    const bool out = towardsEnd ? float(k) + move > edge : float(k) + move < edge;
    const bool near = towardsEnd ? edge - landing <= borderLanding : landing - edge <= borderLanding;
    std::uint16_t& distance = line.distances[k * line.heldStep];
    const auto apart = std::uint16_t(std::min<std::int64_t>(std::abs(k - nearest), 0xfffe));
    if (!out || !near || apart >= distance) continue;
    distance = apart;
    float* f = along(k);
    f[0] = lent.x;
    f[1] = lent.y;
  }
}

// Both scans along every row, then along every column, of one direction's flow.
void extendOne(const WorkPool& pool, const Holds& holds, MotionField& flow) {
  const std::int64_t w = flow.width;
  const std::int64_t h = flow.height;
  std::vector<std::uint16_t> distances(std::size_t(w * h), 0xffff);
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const Line line{holds.held.row(y), 1, flow.row(y), 2, &distances[std::size_t(y * w)], w, 0};
      scanLine(line, true, scanStartTowardsEnd(w, holds.rowHighest[std::size_t(y)]));
      scanLine(line, false, scanStartTowardsStart(w, holds.rowLowest[std::size_t(y)]));
    }
  });
  const std::int64_t down = scanStartTowardsEnd(h, holds.highestY);
  const std::int64_t up = scanStartTowardsStart(h, holds.lowestY);
  pool.parallelFor(w, columnGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t x = begin; x < end; ++x) {
      const Line line{holds.held.row(0) + x,
                      std::ptrdiff_t(holds.held.stride),
                      flow.row(0) + 2 * x,
                      std::ptrdiff_t(flow.stride),
                      &distances[std::size_t(x)],
                      h,
                      1};
      scanLine(line, true, down);
      scanLine(line, false, up);
    }
  });
}

}  // namespace

void extendMotionPastBorders(const WorkPool& pool, MotionField& forward, MotionField& backward) {
  // Both directions are judged on the flows as the search left them.
  Holds holdsForward;
  Holds holdsBackward;
  pool.both([&] { holdsForward = holdsOf(pool, forward, backward); },
            [&] { holdsBackward = holdsOf(pool, backward, forward); });
  pool.both([&] { extendOne(pool, holdsForward, forward); },
            [&] { extendOne(pool, holdsBackward, backward); });
}

}  // namespace vantera
