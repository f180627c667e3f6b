// The sRGB transfer function of IEC 61966-2-1 in single precision, extended to negative values
// by symmetry and above 1 by the same curve.
#pragma once

#include <array>
#include <cstdint>

namespace vantera {

float srgbToLinear(float encoded);
float linearToSrgb(float linear);

// srgbToLinear of every unsigned 16-bit sample value v / 65535.
const std::array<float, 65536>& srgbSampleToLinearTable();

}  // namespace vantera
