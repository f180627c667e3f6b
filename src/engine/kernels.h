// Inner kernels of the interpolation engine: bicubic sampling of half-float RGBA images, as a short scalar
// reference, as an SSE2 form for any x86-64 processor and as an AVX form for those with F16C. All do the
// same operations in the same order (no fused multiply-add), so they agree to the bit on every machine,
// but for which NaN comes out where two meet (the compiler may add them in either order; every NaN
// becomes the same output sample). Half floats are widened exactly (F16C quietens a signalling NaN, as
// the first product would). Synthesis picks the form through base/cpu.h; src/engine/kernels_test.cpp
// holds every form to the reference.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/cpu.h"
#include "base/half.h"
#include "engine/images.h"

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

// How the sixteen taps of a bicubic sample are summed, in every form below: each column of four
// rows as (row 0 + row 1) + (row 2 + row 3), then (column 0 + column 2) + (column 1 + column 3).
// That is the order in which 256-bit registers holding two adjacent pixels sum them.

// Widening by SSE2 integer steps, for any x86-64 processor.
struct PlainHalves {
  // The four halves at `p`, exactly as halfToFloat widens them. Subnormal halves are counted in
  // steps of 2^-24 by an exact conversion, so no subnormal float (which a processor may be set to
  // read as zero) is involved.
  static __m128 pixel(const std::uint16_t* p) {
    const __m128i halves =
        _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    const __m128i magnitude = _mm_and_si128(halves, _mm_set1_epi32(0x7fff));
    const __m128i sign = _mm_slli_epi32(_mm_xor_si128(halves, magnitude), 16);
    const __m128i shifted = _mm_slli_epi32(magnitude, 13);
    const __m128i normal = _mm_add_epi32(shifted, _mm_set1_epi32(112 << 23));
    const __m128i special = _mm_or_si128(shifted, _mm_set1_epi32(0x7f800000));
    const __m128i subnormal =
        _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(magnitude), _mm_set1_ps(1.0f / 16777216.0f)));
    const __m128i isSpecial = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7bff));
    const __m128i isSubnormal = _mm_cmplt_epi32(magnitude, _mm_set1_epi32(0x0400));
    const auto select = [](__m128i mask, __m128i yes, __m128i no) {
      return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
    };
    const __m128i bits = select(isSubnormal, subnormal, select(isSpecial, special, normal));
    return _mm_castsi128_ps(_mm_or_si128(bits, sign));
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

  // Samples of two images from their windows, weights[i] holding weight i of the fractions x and
  // y of a and x and y of b.
  static void combinePair(const std::uint16_t* a, std::size_t strideA, const std::uint16_t* b,
                          std::size_t strideB, const __m128* weights, __m128& colourA, __m128& colourB) {
    __m128 w0 = weights[0];
    __m128 w1 = weights[1];
    __m128 w2 = weights[2];
    __m128 w3 = weights[3];
    _MM_TRANSPOSE4_PS(w0, w1, w2, w3);
    colourA = combine(a, strideA, w0, w1);
    colourB = combine(b, strideB, w2, w3);
  }
};

// Two pixels per F16C instruction and eight lanes per operation; only for processors with AVX
// and F16C.
struct F16cHalves {
  __attribute__((target("avx,f16c"))) static __m256 pair(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }

  // Weights r0 to r3 of the four rows, each in every lane.
  __attribute__((target("avx,f16c"))) static __m256 column(const std::uint16_t* p, std::size_t stride,
                                                           __m256 r0, __m256 r1, __m256 r2, __m256 r3) {
    const __m256 upper = _mm256_add_ps(_mm256_mul_ps(r0, pair(p)), _mm256_mul_ps(r1, pair(p + stride)));
    const __m256 lower =
        _mm256_add_ps(_mm256_mul_ps(r2, pair(p + 2 * stride)), _mm256_mul_ps(r3, pair(p + 3 * stride)));
    return _mm256_add_ps(upper, lower);
  }

  // Lanes 0-3 of `left` and `right` weight the left pixel of a pair, lanes 4-7 the right one.
  __attribute__((target("avx,f16c"))) static __m128 combine(const std::uint16_t* p, std::size_t stride,
                                                            __m256 left, __m256 right, const __m256* rows) {
    const __m256 sum =
        _mm256_add_ps(_mm256_mul_ps(left, column(p, stride, rows[0], rows[1], rows[2], rows[3])),
                      _mm256_mul_ps(right, column(p + 8, stride, rows[0], rows[1], rows[2], rows[3])));
    return _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  }

  __attribute__((target("avx,f16c"))) static void combinePair(const std::uint16_t* a, std::size_t strideA,
                                                              const std::uint16_t* b, std::size_t strideB,
                                                              const __m128* weights, __m128& colourA,
                                                              __m128& colourB) {
    __m256 both[4];
    for (int i = 0; i < 4; ++i)
      both[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(weights[i]), weights[i], 1);
    // Weights 0 and 1, and 2 and 3, of each fraction side by side.
    const __m256 outer = _mm256_blend_ps(both[0], both[1], 0xf0);
    const __m256 inner = _mm256_blend_ps(both[2], both[3], 0xf0);
    const __m256 rowsA[4] = {_mm256_permute_ps(both[0], 0x55), _mm256_permute_ps(both[1], 0x55),
                             _mm256_permute_ps(both[2], 0x55), _mm256_permute_ps(both[3], 0x55)};
    const __m256 rowsB[4] = {_mm256_permute_ps(both[0], 0xff), _mm256_permute_ps(both[1], 0xff),
                             _mm256_permute_ps(both[2], 0xff), _mm256_permute_ps(both[3], 0xff)};
    colourA = combine(a, strideA, _mm256_permute_ps(outer, 0x00), _mm256_permute_ps(inner, 0x00), rowsA);
    colourB = combine(b, strideB, _mm256_permute_ps(outer, 0xaa), _mm256_permute_ps(inner, 0xaa), rowsB);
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
        const std::uint16_t* row = image.row(std::clamp(y0 - 1 + j, 0, h - 1));
        tap[j] = wy[j] * halfToFloat(row[4 * std::clamp(x0 - 1 + i, 0, w - 1) + c]);
      }
      column[i] = (tap[0] + tap[1]) + (tap[2] + tap[3]);
    }
    out[c] = (wx[0] * column[0] + wx[2] * column[2]) + (wx[1] * column[1] + wx[3] * column[3]);
  }
}

// The first of the four rows of four pixels around pixel (x0, y0) and the distance between rows:
// in the image where they lie inside it, else the clamped ones gathered into `taps`.
inline const std::uint16_t* windowAt(const HalfImage& image, int x0, int y0, bool inside, std::uint16_t* taps,
                                     std::size_t& stride) {
  if (inside) {
    stride = image.stride;
    return image.row(y0 - 1) + 4 * std::size_t(x0 - 1);
  }
  const auto w = int(image.width);
  const auto h = int(image.height);
  for (int j = 0; j < 4; ++j) {
    const std::uint16_t* row = image.row(std::clamp(y0 - 1 + j, 0, h - 1));
    for (int i = 0; i < 4; ++i)
      std::memcpy(taps + 16 * j + 4 * i, row + 4 * std::clamp(x0 - 1 + i, 0, w - 1),
                  4 * sizeof(std::uint16_t));
  }
  stride = 16;
  return taps;
}

// sampleRgbaReference of two images of one size at once, four channels per register: `a` at the
// point in lanes 0 (x) and 1 (y) of `points`, `b` at the one in lanes 2 and 3. The coordinates
// and weights of both are worked out side by side, by the same operations.
template <class Halves>
inline void sampleRgbaPair(const HalfImage& a, const HalfImage& b, __m128 points, __m128& colourA,
                           __m128& colourB) {
  const auto w = int(a.width);
  const auto h = int(a.height);
  // min and max keep clampCoordinate's order of operands, and with it where NaN goes.
  const __m128 limits = _mm_setr_ps(float(w - 1), float(h - 1), float(w - 1), float(h - 1));
  const __m128 clamped = _mm_max_ps(_mm_min_ps(points, limits), _mm_setzero_ps());
  const __m128i whole = _mm_cvttps_epi32(clamped);
  const __m128 f = _mm_sub_ps(clamped, _mm_cvtepi32_ps(whole));
  const __m128 f2 = _mm_mul_ps(f, f);
  const __m128 f3 = _mm_mul_ps(f2, f);
  // cubicWeights of the four fractions, weight i of each in weights[i].
  const auto times = [](float c, __m128 v) { return _mm_mul_ps(_mm_set1_ps(c), v); };
  const __m128 weights[4] = {
      _mm_sub_ps(_mm_add_ps(times(-0.5f, f3), f2), times(0.5f, f)),
      _mm_add_ps(_mm_sub_ps(times(1.5f, f3), times(2.5f, f2)), _mm_set1_ps(1.0f)),
      _mm_add_ps(_mm_add_ps(times(-1.5f, f3), times(2.0f, f2)), times(0.5f, f)),
      _mm_sub_ps(times(0.5f, f3), times(0.5f, f2)),
  };
  // Whether each window lies inside the image: 1 <= x0 < w - 2, and the same for y0.
  const __m128i inside = _mm_and_si128(_mm_cmpgt_epi32(whole, _mm_setzero_si128()),
                                       _mm_cmpgt_epi32(_mm_setr_epi32(w - 2, h - 2, w - 2, h - 2), whole));
  const int insideMask = _mm_movemask_ps(_mm_castsi128_ps(inside));
  alignas(16) std::int32_t at[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(at), whole);
  std::uint16_t tapsA[4 * 16];
  std::uint16_t tapsB[4 * 16];
  std::size_t strideA = 0;
  std::size_t strideB = 0;
  const std::uint16_t* windowA = windowAt(a, at[0], at[1], (insideMask & 3) == 3, tapsA, strideA);
  const std::uint16_t* windowB = windowAt(b, at[2], at[3], (insideMask & 12) == 12, tapsB, strideB);
  Halves::combinePair(windowA, strideA, windowB, strideB, weights, colourA, colourB);
}

// The forms of sampleRgbaPair (base/cpu.h); synthesis runs its rows in the one of each set.
struct RgbaPairSampler {
  void (*sample)(const HalfImage& a, const HalfImage& b, __m128 points, __m128& colourA,
                 __m128& colourB) = nullptr;
};

inline void sampleRgbaPairPlain(const HalfImage& a, const HalfImage& b, __m128 points, __m128& colourA,
                                __m128& colourB) {
  sampleRgbaPair<PlainHalves>(a, b, points, colourA, colourB);
}

__attribute__((target("avx,f16c"), flatten)) inline void sampleRgbaPairF16c(const HalfImage& a,
                                                                            const HalfImage& b, __m128 points,
                                                                            __m128& colourA,
                                                                            __m128& colourB) {
  sampleRgbaPair<F16cHalves>(a, b, points, colourA, colourB);
}

inline constexpr KernelVariant<RgbaPairSampler> sampleRgbaPairVariants[] = {
    {InstructionSet::baseline, "sse2", {sampleRgbaPairPlain}},
    {InstructionSet::avxF16c, "f16c", {sampleRgbaPairF16c}},
};

}  // namespace vantera
