// The sRGB transfer curves as tables, for the engine's per-pixel encoding and decoding.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/srgb.h"

namespace vantera {

// A transfer curve tabulated on [0, 1] and interpolated linearly; outside that range (extended
// values) the curve itself is evaluated.
struct CurveTable {
  static constexpr int steps = 4096;
  std::array<float, steps + 1> values{};
  float (*curve)(float) = nullptr;

  float operator()(float v) const {
    if (!(v >= 0.0f && v <= 1.0f)) return curve(v);
    const float position = v * float(steps);
    const int index = std::min(int(position), steps - 1);
    const float fraction = position - float(index);
    return values[std::size_t(index)] +
           (values[std::size_t(index) + 1] - values[std::size_t(index)]) * fraction;
  }

  // The curve applied to lanes 0 to 2 (R, G, B) by the same operations, lane 3 (alpha) kept.
  __m128 colour(__m128 v) const {
    const __m128 inside = _mm_and_ps(_mm_cmpge_ps(v, _mm_setzero_ps()), _mm_cmple_ps(v, _mm_set1_ps(1.0f)));
    if ((_mm_movemask_ps(inside) & 7) != 7) {
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, v);
      for (int c = 0; c < 3; ++c) lanes[c] = (*this)(lanes[c]);
      return _mm_load_ps(lanes);
    }
    const __m128 position = _mm_mul_ps(v, _mm_set1_ps(float(steps)));
    // Truncation of the position capped at the last step is the capped truncation.
    const __m128i index = _mm_cvttps_epi32(_mm_min_ps(position, _mm_set1_ps(float(steps - 1))));
    const __m128 fraction = _mm_sub_ps(position, _mm_cvtepi32_ps(index));
    alignas(16) std::int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
    // Each load takes a step's two ends.
    const __m128 red =
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&values[std::size_t(at[0])])));
    const __m128 green =
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&values[std::size_t(at[1])])));
    const __m128 blue =
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&values[std::size_t(at[2])])));
    const __m128 redGreen = _mm_unpacklo_ps(red, green);
    const __m128 low = _mm_shuffle_ps(redGreen, blue, _MM_SHUFFLE(1, 0, 1, 0));
    const __m128 high = _mm_shuffle_ps(redGreen, blue, _MM_SHUFFLE(1, 1, 3, 2));
    const __m128 curved = _mm_add_ps(low, _mm_mul_ps(_mm_sub_ps(high, low), fraction));
    // Alpha back into lane 3.
    return _mm_shuffle_ps(curved, _mm_unpackhi_ps(curved, v), _MM_SHUFFLE(3, 0, 1, 0));
  }
};

inline CurveTable tabulate(float (*curve)(float)) {
  CurveTable table;
  table.curve = curve;
  for (int i = 0; i <= CurveTable::steps; ++i)
    table.values[std::size_t(i)] = curve(float(i) / float(CurveTable::steps));
  return table;
}

inline const CurveTable& encodeCurve() {
  static const CurveTable table = tabulate(linearToSrgb);
  return table;
}

inline const CurveTable& decodeCurve() {
  static const CurveTable table = tabulate(srgbToLinear);
  return table;
}

}  // namespace vantera
