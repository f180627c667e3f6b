// The arithmetic of motion analysis on plain memory: weight maps, flow measures, the line text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/parallel.h"
#include "base/plane.h"

namespace vantera {

// A read-only flow field, its stride in bytes: pixel x of a row starts at byte 8 × x and holds
// two native 32-bit floats, dx (to the right) then dy (downwards), in pixels.
using FlowField = PlaneView<const std::byte>;

struct FlowMeasures {
  double meanMagnitude = 0;
  float medianX = 0;
  float medianY = 0;
};

// Fills `weight`, of the frame's size, with the edge weight of every pixel of a BGRA8 frame (its
// stride in bytes): the absolute horizontal plus vertical luma differences of its neighbours
// for interior pixels, 0 on the outermost rows and columns. All arithmetic is 32-bit float in a
// fixed order, so results are the same on every machine.
void frameWeight(const PlaneView<const std::byte>& frame, const PlaneView<float>& weight,
                 const WorkPool& pool);

// The measures of one pair: the magnitude mean weighted by the earlier frame's `weight` (the
// plain mean when all weights are 0), and the upper medians of dx and dy, chosen as a stable
// ascending sort would (so 0 and -0 keep their visiting order; not-a-number sorts last).
// The flow field may have another size than `weight` and is mapped onto it by truncating
// division. The flow field must have at least one pixel.
FlowMeasures flowMeasures(const FlowField& flow, const PlaneView<const float>& weight, const WorkPool& pool);

// "m <index> <mean> <medianX> <medianY> <right> <down>" with four decimals for the measures and one
// for the registration's content motion [pixels], without a line feed.
std::string motionLine(std::int64_t index, const FlowMeasures& measures, double right, double down);

}  // namespace vantera
