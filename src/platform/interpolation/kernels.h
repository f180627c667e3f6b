// Inner kernels of the interpolation engine: bicubic sampling of RGBA float images, as a short
// scalar reference and as the SSE2 form the engine runs. Both do the same operations in the
// same order (SSE2 has no fused multiply-add), so they agree to the bit on every x86-64 machine.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>

#include "platform/interpolation/engine.h"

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

// Bicubic sample of all four channels of an RGBA image, clamped to its border. Overshoot at
// edges is kept: values are never clamped.
inline void sampleRgbaReference(const FloatImage& image, float x, float y, float* out) {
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
  float sum[4] = {0, 0, 0, 0};
  for (int j = 0; j < 4; ++j) {
    const float* row = image.pixels + std::size_t(std::clamp(y0 - 1 + j, 0, h - 1)) * image.stride;
    float line[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      for (int c = 0; c < 4; ++c) line[c] += wx[i] * row[columns[i] + c];
    }
    for (int c = 0; c < 4; ++c) sum[c] += wy[j] * line[c];
  }
  for (int c = 0; c < 4; ++c) out[c] = sum[c];
}

// sampleRgbaReference with the four channels of a pixel in one register.
inline __m128 sampleRgba(const FloatImage& image, float x, float y) {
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
  __m128 sum = _mm_setzero_ps();
  if (x0 >= 1 && x0 + 2 < w && y0 >= 1 && y0 + 2 < h) {
    // All sixteen taps inside: no clamping, contiguous columns.
    const float* row = image.pixels + std::size_t(y0 - 1) * image.stride + std::size_t(4 * (x0 - 1));
    for (int j = 0; j < 4; ++j, row += image.stride) {
      __m128 line = _mm_setzero_ps();
      for (int i = 0; i < 4; ++i)
        line = _mm_add_ps(line, _mm_mul_ps(_mm_set1_ps(wx[i]), _mm_loadu_ps(row + 4 * i)));
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wy[j]), line));
    }
    return sum;
  }
  int columns[4];
  for (int i = 0; i < 4; ++i) columns[i] = 4 * std::clamp(x0 - 1 + i, 0, w - 1);
  for (int j = 0; j < 4; ++j) {
    const float* row = image.pixels + std::size_t(std::clamp(y0 - 1 + j, 0, h - 1)) * image.stride;
    __m128 line = _mm_setzero_ps();
    for (int i = 0; i < 4; ++i)
      line = _mm_add_ps(line, _mm_mul_ps(_mm_set1_ps(wx[i]), _mm_loadu_ps(row + columns[i])));
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wy[j]), line));
  }
  return sum;
}

}  // namespace vantera
