/*
 * Converts between encoded and linear values with a straight segment near zero and a power curve
 * above it, and tabulates the decoding direction for 16-bit samples.
 */
#include "base/srgb.h"

#include <cmath>

namespace vantera {

float srgbToLinear(float encoded) {
  // The branch is chosen on the magnitude; a signed comparison would send every negative value
  // down the straight segment. copysign restores the sign afterwards.
  const float magnitude = std::fabs(encoded);
  const float linear =
      magnitude <= 0.04045f ? magnitude / 12.92f : std::pow((magnitude + 0.055f) / 1.055f, 2.4f);
  return std::copysign(linear, encoded);
}

float linearToSrgb(float linear) {
  const float magnitude = std::fabs(linear);
  const float encoded =
      magnitude <= 0.0031308f ? magnitude * 12.92f : 1.055f * std::pow(magnitude, 1.0f / 2.4f) - 0.055f;
  return std::copysign(encoded, linear);
}

const std::array<float, 65536>& srgbSampleToLinearTable() {
  // Filled once, on the first call; later calls from any thread share the same array.
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> values{};
    for (std::size_t v = 0; v < values.size(); ++v) values[v] = srgbToLinear(float(v) / 65535.0f);
    return values;
  }();
  return table;
}

}  // namespace vantera
