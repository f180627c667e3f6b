// Translational registration of two 8-bit grey frames of one size: phase correlation on the
// coarsest pyramid level, then Lucas-Kanade refinement (Gauss-Newton on sampled rows, separable
// cubic resampling) level by level down to full resolution, each level in a bounded number of
// passes. The same result at any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/parallel.h"
#include "base/plane.h"

namespace vantera {

// One grey picture, a byte a pixel.
using GreyPlane = PlaneView<const std::uint8_t>;

// The content's motion from the earlier frame to the later one [pixels, x right, y down].
struct Displacement {
  double x = 0;
  double y = 0;
};

// Frames with a side below this get no registration.
inline constexpr int registrationMinimumSide = 8;

// `earlier[k]` and `later[k]` are level k of each frame's pyramid: level 0 at full resolution,
// each next one halved. None for frames below registrationMinimumSide, featureless or
// ill-conditioned content, or a shift that loses the overlap; rows of each pass spread over
// `pool`.
std::optional<Displacement> registerTranslation(std::span<const GreyPlane> earlier,
                                                std::span<const GreyPlane> later, const WorkPool& pool);

}  // namespace vantera
