// Views of the pixel memory the interpolation engine reads and writes; none owns its pixels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantera {

// Four floats per pixel (R, G, B, A, linear light), rows `stride` floats apart, row 0 on top.
struct FloatImage {
  const float* pixels = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
};

struct MutableFloatImage {
  float* pixels = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
};

// Four half floats per pixel (R, G, B, A), rows `stride` values apart.
struct HalfImage {
  const std::uint16_t* pixels = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
};

struct MutableHalfImage {
  std::uint16_t* pixels = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
};

}  // namespace vantera
