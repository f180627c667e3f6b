// Geometry of one output frame: the straight test and the zoom-and-shift transform.
#pragma once

#include <cstdint>

#include "base/geometry.h"

namespace vantera {

// True when the frame needs no render: |tx| and |ty| below 0.001 [px] and zoom exactly 1.
// A shift that is not a number is never straight.
bool isStraight(double zoom, double tx, double ty);

// Moves the picture by tx to the right and ty down [source px], then enlarges it by `zoom`
// about the frame centre; in the renderer's bottom-left, y-up coordinates.
Affine placement(std::int64_t width, std::int64_t height, double zoom, double tx, double ty);

// The plan's zoom as the run uses it: at least 1, and 1 when it is not a number.
double effectiveZoom(double zoom);

}  // namespace vantera
