// Views of the pixel memory the interpolation engine reads and writes; none owns its pixels.
#pragma once

#include <cstdint>

#include "base/plane.h"

namespace vantera {

// Four floats per pixel (R, G, B, A, linear light), `stride` floats a row.
using FloatImage = PlaneView<const float>;
using MutableFloatImage = PlaneView<float>;

// Four half floats per pixel (R, G, B, A), `stride` values a row.
using HalfImage = PlaneView<const std::uint16_t>;
using MutableHalfImage = PlaneView<std::uint16_t>;

}  // namespace vantera
