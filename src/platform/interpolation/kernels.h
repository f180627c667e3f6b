// Inner kernels of the interpolation engine: bicubic sampling of half-float RGBA images, as a short scalar
// reference and as the SSE2 form the engine runs. Both do the same operations in the same order (no fused
// multiply-add), so they agree to the bit on every x86-64 machine; half floats are widened exactly, by F16C
// where the processor has it.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/half.h"
#include "platform/interpolation/images.h"

namespace vantera {

inline float clampCoordinate(float value, float limit) {
  // Written as comparisons, which compile to min/max instructions; NaN ends up at a bound, so
  // every coordinate lies inside the image.
  const float below = value < limit ? value : limit;
  return below > 0.0f ? below : 0.0f;
}

// Cubic convolution weights (Catmull-Rom) of the four taps around a fraction in [0, 1).
inline void cubicWeights(float f, float* w) {
  const float f2 = f * f;
  const float f3 = f2 * f;
  w[0] = -0.5f * f3 + f2 - 0.5f * f;
  w[1] = 1.5f * f3 - 2.5f * f2 + 1.0f;
  w[2] = -1.5f * f3 + 2.0f * f2 + 0.5f * f;
  w[3] = 0.5f * f3 - 0.5f * f2;
}

// The four channels of one half-float pixel, widened one by one.
struct PlainHalves {
  static __m128 pixel(const std::uint16_t* p) {
    return _mm_setr_ps(halfToFloat(p[0]), halfToFloat(p[1]), halfToFloat(p[2]), halfToFloat(p[3]));
  }
};

// The same by one F16C instruction; only for processors that have it.
struct F16cHalves {
  __attribute__((target("avx,f16c"))) static __m128 pixel(const std::uint16_t* p) {
    return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
};

// Bicubic sample of all four channels of a half-float RGBA image, clamped to its border.
// Overshoot at edges is kept: values are never clamped.
inline void sampleRgbaReference(const HalfImage& image, float x, float y, float* out) {
  const auto w = int(image.width);
  const auto h = int(image.height);
  x = clampCoordinate(x, float(w - 1));
  y = clampCoordinate(y, float(h - 1));
  const int x0 = int(x);
  const int y0 = int(y);
  float wx[4];
  float wy[4];
  cubicWeights(x - float(x0), wx);
  cubicWeights(y - float(y0), wy);
  float sum[4] = {0, 0, 0, 0};
  for (int j = 0; j < 4; ++j) {
    const std::uint16_t* row = image.pixels + std::size_t(std::clamp(y0 - 1 + j, 0, h - 1)) * image.stride;
    float line[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      const std::uint16_t* p = row + 4 * std::clamp(x0 - 1 + i, 0, w - 1);
      for (int c = 0; c < 4; ++c) line[c] += wx[i] * halfToFloat(p[c]);
    }
    for (int c = 0; c < 4; ++c) sum[c] += wy[j] * line[c];
  }
  for (int c = 0; c < 4; ++c) out[c] = sum[c];
}

// sampleRgbaReference with the four channels in one register.
template <class Halves>
inline __m128 sampleRgba(const HalfImage& image, float x, float y) {
  const auto w = int(image.width);
  const auto h = int(image.height);
  x = clampCoordinate(x, float(w - 1));
  y = clampCoordinate(y, float(h - 1));
  const int x0 = int(x);
  const int y0 = int(y);
  float wx[4];
  float wy[4];
  cubicWeights(x - float(x0), wx);
  cubicWeights(y - float(y0), wy);
  int columns[4];
  for (int i = 0; i < 4; ++i) columns[i] = 4 * std::clamp(x0 - 1 + i, 0, w - 1);
  __m128 sum = _mm_setzero_ps();
  for (int j = 0; j < 4; ++j) {
    const std::uint16_t* row = image.pixels + std::size_t(std::clamp(y0 - 1 + j, 0, h - 1)) * image.stride;
    __m128 line = _mm_setzero_ps();
    for (int i = 0; i < 4; ++i) {
      line = _mm_add_ps(line, _mm_mul_ps(_mm_set1_ps(wx[i]), Halves::pixel(row + columns[i])));
    }
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wy[j]), line));
  }
  return sum;
}

}  // namespace vantera
