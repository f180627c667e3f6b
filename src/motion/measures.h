// The arithmetic of motion analysis on plain memory: weight maps, flow measures, the line text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/parallel.h"

namespace vantera {

// A read-only view of a flow field: pixel (x, y) starts at byte y × bytesPerRow + 8 × x and holds
// two native 32-bit floats, dx (to the right) then dy (downwards), in pixels.
struct FlowField {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t bytesPerRow = 0;
  const std::byte* data = nullptr;
};

struct FlowMeasures {
  double meanMagnitude = 0;
  float medianX = 0;
  float medianY = 0;
};

// Fills `weight` (width × height entries, row by row) with the edge weight of every pixel of a
// packed BGRA8 frame: the absolute horizontal plus vertical luma differences of its neighbours
// for interior pixels, 0 on the outermost rows and columns. All arithmetic is 32-bit float in a
// fixed order, so results are the same on every machine.
void frameWeight(std::span<const std::byte> frame, std::int64_t width, std::int64_t height,
                 std::span<float> weight, const WorkPool& pool);

// The measures of one pair: the magnitude mean weighted by the earlier frame's `weight` (the
// plain mean when all weights are 0), and the upper medians of dx and dy, chosen as a stable
// ascending sort would (so 0 and -0 keep their visiting order; not-a-number sorts last).
// `width` × `height` is the frame size of `weight`; the flow field may have another size and is
// mapped onto the frame by truncating division. The flow field must have at least one pixel.
FlowMeasures flowMeasures(const FlowField& flow, std::span<const float> weight, std::int64_t width,
                          std::int64_t height, const WorkPool& pool);

// "m <index> <mean> <medianX> <medianY> <right> <down>" with four decimals for the measures and one
// for the registration's content motion [pixels], without a line feed.
std::string motionLine(std::int64_t index, const FlowMeasures& measures, double right, double down);

}  // namespace vantera
