// Inner kernels of the interpolation engine: bicubic sampling of half-float RGBA images, as a short scalar
// reference, as an SSE2 form for any x86-64 processor and as an AVX form for those with F16C. All do the
// same operations in the same order (no fused multiply-add), so they agree to the bit on every machine;
// half floats are widened exactly.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/half.h"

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

// Four half floats per pixel (R, G, B, A), rows `stride` values apart.
struct HalfImage {
  const std::uint16_t* pixels = nullptr;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
};

// How the sixteen taps of a bicubic sample are summed, in every form below: each column of four
// rows as (row 0 + row 1) + (row 2 + row 3), then (column 0 + column 2) + (column 1 + column 3).
// That is the order in which 256-bit registers holding two adjacent pixels sum them.

// Widening one channel at a time, for any x86-64 processor.
struct PlainHalves {
  static __m128 pixel(const std::uint16_t* p) {
    return _mm_setr_ps(halfToFloat(p[0]), halfToFloat(p[1]), halfToFloat(p[2]), halfToFloat(p[3]));
  }

  static __m128 column(const std::uint16_t* p, std::size_t stride, __m128 wy) {
    const __m128 upper = _mm_add_ps(_mm_mul_ps(_mm_shuffle_ps(wy, wy, 0x00), pixel(p)),
                                    _mm_mul_ps(_mm_shuffle_ps(wy, wy, 0x55), pixel(p + stride)));
    const __m128 lower = _mm_add_ps(_mm_mul_ps(_mm_shuffle_ps(wy, wy, 0xaa), pixel(p + 2 * stride)),
                                    _mm_mul_ps(_mm_shuffle_ps(wy, wy, 0xff), pixel(p + 3 * stride)));
    return _mm_add_ps(upper, lower);
  }

  // The sample from four rows of four adjacent pixels starting at `p`.
  static __m128 combine(const std::uint16_t* p, std::size_t stride, __m128 wx, __m128 wy) {
    const __m128 even = _mm_add_ps(_mm_mul_ps(_mm_shuffle_ps(wx, wx, 0x00), column(p, stride, wy)),
                                   _mm_mul_ps(_mm_shuffle_ps(wx, wx, 0xaa), column(p + 8, stride, wy)));
    const __m128 odd = _mm_add_ps(_mm_mul_ps(_mm_shuffle_ps(wx, wx, 0x55), column(p + 4, stride, wy)),
                                  _mm_mul_ps(_mm_shuffle_ps(wx, wx, 0xff), column(p + 12, stride, wy)));
    return _mm_add_ps(even, odd);
  }
};

// Two pixels per F16C instruction and eight lanes per operation; only for processors with AVX
// and F16C.
struct F16cHalves {
  __attribute__((target("avx,f16c"))) static __m256 pair(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }

  __attribute__((target("avx,f16c"))) static __m256 column(const std::uint16_t* p, std::size_t stride,
                                                           __m256 wy) {
    const __m256 upper = _mm256_add_ps(_mm256_mul_ps(_mm256_permute_ps(wy, 0x00), pair(p)),
                                       _mm256_mul_ps(_mm256_permute_ps(wy, 0x55), pair(p + stride)));
    const __m256 lower = _mm256_add_ps(_mm256_mul_ps(_mm256_permute_ps(wy, 0xaa), pair(p + 2 * stride)),
                                       _mm256_mul_ps(_mm256_permute_ps(wy, 0xff), pair(p + 3 * stride)));
    return _mm256_add_ps(upper, lower);
  }

  __attribute__((target("avx,f16c"))) static __m128 combine(const std::uint16_t* p, std::size_t stride,
                                                            __m128 wx, __m128 wy) {
    const __m256 wxs = _mm256_insertf128_ps(_mm256_castps128_ps256(wx), wx, 1);
    const __m256 wys = _mm256_insertf128_ps(_mm256_castps128_ps256(wy), wy, 1);
    // Lanes 0-3 take the weight of the left pixel of a pair, lanes 4-7 that of the right one.
    const __m256 left = _mm256_permutevar_ps(wxs, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
    const __m256 right = _mm256_permutevar_ps(wxs, _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3));
    const __m256 sum = _mm256_add_ps(_mm256_mul_ps(left, column(p, stride, wys)),
                                     _mm256_mul_ps(right, column(p + 8, stride, wys)));
    return _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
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
  for (int c = 0; c < 4; ++c) {
    float column[4];
    for (int i = 0; i < 4; ++i) {
      float tap[4];
      for (int j = 0; j < 4; ++j) {
        const std::uint16_t* row =
            image.pixels + std::size_t(std::clamp(y0 - 1 + j, 0, h - 1)) * image.stride;
        tap[j] = wy[j] * halfToFloat(row[4 * std::clamp(x0 - 1 + i, 0, w - 1) + c]);
      }
      column[i] = (tap[0] + tap[1]) + (tap[2] + tap[3]);
    }
    out[c] = (wx[0] * column[0] + wx[2] * column[2]) + (wx[1] * column[1] + wx[3] * column[3]);
  }
}

// The sample with weights wx, wy around pixel (x0, y0), four channels in one register. Inside the
// image the taps are read where they lie; near the border the clamped ones are gathered first.
template <class Halves>
inline __m128 sampleRgbaAt(const HalfImage& image, int x0, int y0, __m128 wx, __m128 wy) {
  const auto w = int(image.width);
  const auto h = int(image.height);
  if (x0 >= 1 && x0 + 2 < w && y0 >= 1 && y0 + 2 < h) {
    const std::uint16_t* first = image.pixels + std::size_t(y0 - 1) * image.stride + 4 * std::size_t(x0 - 1);
    return Halves::combine(first, image.stride, wx, wy);
  }
  std::uint16_t taps[4 * 16];
  for (int j = 0; j < 4; ++j) {
    const std::uint16_t* row = image.pixels + std::size_t(std::clamp(y0 - 1 + j, 0, h - 1)) * image.stride;
    for (int i = 0; i < 4; ++i)
      std::memcpy(taps + 16 * j + 4 * i, row + 4 * std::clamp(x0 - 1 + i, 0, w - 1),
                  4 * sizeof(std::uint16_t));
  }
  return Halves::combine(taps, 16, wx, wy);
}

// sampleRgbaReference of two images of one size at once, four channels per register: `a` at the
// point in lanes 0 (x) and 1 (y) of `points`, `b` at the one in lanes 2 and 3. The coordinates
// and weights of both are worked out side by side, by the same operations.
template <class Halves>
inline void sampleRgbaPair(const HalfImage& a, const HalfImage& b, __m128 points, __m128& colourA,
                           __m128& colourB) {
  const auto right = float(a.width - 1);
  const auto bottom = float(a.height - 1);
  // min and max keep clampCoordinate's order of operands, and with it where NaN goes.
  const __m128 clamped =
      _mm_max_ps(_mm_min_ps(points, _mm_setr_ps(right, bottom, right, bottom)), _mm_setzero_ps());
  const __m128i whole = _mm_cvttps_epi32(clamped);
  const __m128 f = _mm_sub_ps(clamped, _mm_cvtepi32_ps(whole));
  const __m128 f2 = _mm_mul_ps(f, f);
  const __m128 f3 = _mm_mul_ps(f2, f);
  // cubicWeights of the four fractions, weight i of each in weights[i], then turned around into
  // the four weights of each.
  const auto times = [](float c, __m128 v) { return _mm_mul_ps(_mm_set1_ps(c), v); };
  __m128 weights[4] = {
      _mm_sub_ps(_mm_add_ps(times(-0.5f, f3), f2), times(0.5f, f)),
      _mm_add_ps(_mm_sub_ps(times(1.5f, f3), times(2.5f, f2)), _mm_set1_ps(1.0f)),
      _mm_add_ps(_mm_add_ps(times(-1.5f, f3), times(2.0f, f2)), times(0.5f, f)),
      _mm_sub_ps(times(0.5f, f3), times(0.5f, f2)),
  };
  _MM_TRANSPOSE4_PS(weights[0], weights[1], weights[2], weights[3]);
  alignas(16) std::int32_t at[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(at), whole);
  colourA = sampleRgbaAt<Halves>(a, at[0], at[1], weights[0], weights[1]);
  colourB = sampleRgbaAt<Halves>(b, at[2], at[3], weights[2], weights[3]);
}

}  // namespace vantera
