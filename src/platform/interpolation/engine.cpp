#include "platform/interpolation/engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/half.h"
#include "base/parallel.h"
#include "base/srgb.h"
#include "platform/interpolation/flow.h"
#include "platform/interpolation/kernels.h"

namespace vantera {
namespace {

constexpr std::int64_t rowGrain = 8;

// A scene cut: after motion compensation the frames still differ by more than this share of
// what two unrelated pictures of their kind differ by (the other frame point-mirrored), and by
// more than cutMinimumDifference 8-bit grey levels on average. Real motion stays near 0.1 of it,
// unrelated shots above 0.5.
constexpr double cutShareOfUnrelated = 0.35;
constexpr double cutMinimumDifference = 2.0;
// ... and their colour histograms differ by more than this (sum of absolute differences of the
// shares, 0 to 2).
constexpr double cutColourChange = 0.15;

// Motion hypotheses at a pixel: the motions this many full-resolution pixels around it are
// tried where one of them differs from the pixel's own by more than hypothesisSpread pixels.
constexpr float hypothesisReach = 3.0f;
constexpr float hypothesisSpread = 1.0f;
// A squared encoded colour difference below which the pixel's own motion is taken as it is.
constexpr float hypothesisEnough = 0.01f * 0.01f;
// 1 / (the squared encoded colour difference at which a hypothesis keeps a quarter of its weight
// against a perfect one).
constexpr float hypothesisSharpness = 1.0f / (0.03f * 0.03f);

struct Vec2 {
  float x = 0;
  float y = 0;
};

struct Extent {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

float squaredLength(float x, float y) { return x * x + y * y; }

// Bilinear sample of a two-channel float field, clamped to its border.
Vec2 sampleField(const FlowField& field, float x, float y) {
  const int w = field.width;
  const int h = field.height;
  x = clampCoordinate(x, float(w - 1));
  y = clampCoordinate(y, float(h - 1));
  const int x0 = int(x);
  const int y0 = int(y);
  const int x1 = std::min(x0 + 1, w - 1);
  const int y1 = std::min(y0 + 1, h - 1);
  const float fx = x - float(x0);
  const float fy = y - float(y0);
  const float* row0 = field.vectors.data() + 2 * std::size_t(y0) * std::size_t(w);
  const float* row1 = field.vectors.data() + 2 * std::size_t(y1) * std::size_t(w);
  Vec2 result;
  const float top0 = row0[2 * x0] + (row0[2 * x1] - row0[2 * x0]) * fx;
  const float bottom0 = row1[2 * x0] + (row1[2 * x1] - row1[2 * x0]) * fx;
  result.x = top0 + (bottom0 - top0) * fy;
  const float top1 = row0[2 * x0 + 1] + (row0[2 * x1 + 1] - row0[2 * x0 + 1]) * fx;
  const float bottom1 = row1[2 * x0 + 1] + (row1[2 * x1 + 1] - row1[2 * x0 + 1]) * fx;
  result.y = top1 + (bottom1 - top1) * fy;
  return result;
}

float sampleGrey(const std::vector<float>& grey, int w, int h, float x, float y) {
  x = clampCoordinate(x, float(w - 1));
  y = clampCoordinate(y, float(h - 1));
  const int x0 = int(x);
  const int y0 = int(y);
  const int x1 = std::min(x0 + 1, w - 1);
  const int y1 = std::min(y0 + 1, h - 1);
  const float fx = x - float(x0);
  const float fy = y - float(y0);
  const float* row0 = grey.data() + std::size_t(y0) * std::size_t(w);
  const float* row1 = grey.data() + std::size_t(y1) * std::size_t(w);
  const float top = row0[x0] + (row0[x1] - row0[x0]) * fx;
  const float bottom = row1[x0] + (row1[x1] - row1[x0]) * fx;
  return top + (bottom - top) * fy;
}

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

CurveTable tabulate(float (*curve)(float)) {
  CurveTable table;
  table.curve = curve;
  for (int i = 0; i <= CurveTable::steps; ++i)
    table.values[std::size_t(i)] = curve(float(i) / float(CurveTable::steps));
  return table;
}

const CurveTable& encodeCurve() {
  static const CurveTable table = tabulate(linearToSrgb);
  return table;
}

const CurveTable& decodeCurve() {
  static const CurveTable table = tabulate(srgbToLinear);
  return table;
}

// Histogram cell of an encoded colour value: eight cells over [0, 1], clamped (NaN in the first).
int colourCell(float v) { return v > 0.0f ? (v < 1.0f ? int(v * 8.0f) : 7) : 0; }

// What a frame's preparation makes of each half-float value: its sRGB encoding, as a half
// float, in the low 16 bits, and the histogram cell of that encoding above them; one look-up
// gives both.
const std::array<std::uint32_t, 65536>& halfTable() {
  static const std::array<std::uint32_t, 65536> table = [] {
    std::array<std::uint32_t, 65536> made{};
    const CurveTable& encode = encodeCurve();
    for (std::size_t h = 0; h < made.size(); ++h) {
      const float value = encode(halfToFloat(std::uint16_t(h)));
      made[h] = floatToHalf(value) | std::uint32_t(colourCell(value)) << 16;
    }
    return made;
  }();
  return table;
}

// Non-finite vectors of a flow become 0.
void sanitize(const WorkPool& pool, FlowField& flow) {
  pool.parallelFor(flow.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      float* row = flow.vectors.data() + 2 * std::size_t(y) * std::size_t(flow.width);
      for (int x = 0; x < flow.width; ++x) {
        const bool finite = std::isfinite(row[2 * x]) && std::isfinite(row[2 * x + 1]);
        row[2 * x] = finite ? row[2 * x] : 0.0f;
        row[2 * x + 1] = finite ? row[2 * x + 1] : 0.0f;
      }
    }
  });
}

// How well one frame is explained by the other under the estimated motion.
struct Agreement {
  double compensated = 0;  // sum of motion-compensated grey differences
  double unrelated = 0;    // sum of grey differences to the point-mirrored other frame
};

double meanOf(const std::vector<float>& values) {
  double sum = 0;
  for (float v : values) sum += v;
  return values.empty() ? 0.0 : sum / double(values.size());
}

// Ranks pixels x to x + 3 of row y as the loop of rankPixels does, by the same operations four at
// a time; the sums take the pixels in order.
void rankFour(const FlowField& flow, const FlowField& reverse, const PreparedFrame& from,
              const PreparedFrame& to, float offset, int x, int y, std::int32_t* rank, Agreement& row) {
  const int w = flow.width;
  const int h = flow.height;
  const float* f = flow.vectors.data() + 2 * (std::size_t(y) * std::size_t(w) + std::size_t(x));
  const __m128 first = _mm_loadu_ps(f);
  const __m128 second = _mm_loadu_ps(f + 4);
  const __m128 moveX = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 moveY = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
  const __m128 tx = _mm_add_ps(_mm_cvtepi32_ps(_mm_setr_epi32(x, x + 1, x + 2, x + 3)), moveX);
  const __m128 ty = _mm_add_ps(_mm_set1_ps(float(y)), moveY);
  // The taps of sampleField and sampleGrey, which read fields of one size.
  const __m128 cx = _mm_max_ps(_mm_min_ps(tx, _mm_set1_ps(float(w - 1))), _mm_setzero_ps());
  const __m128 cy = _mm_max_ps(_mm_min_ps(ty, _mm_set1_ps(float(h - 1))), _mm_setzero_ps());
  const __m128i x0 = _mm_cvttps_epi32(cx);
  const __m128i y0 = _mm_cvttps_epi32(cy);
  const __m128 fx = _mm_sub_ps(cx, _mm_cvtepi32_ps(x0));
  const __m128 fy = _mm_sub_ps(cy, _mm_cvtepi32_ps(y0));
  // One further unless at the last column or row (a true comparison is -1).
  const __m128i x1 = _mm_sub_epi32(x0, _mm_cmplt_epi32(x0, _mm_set1_epi32(w - 1)));
  const __m128i y1 = _mm_sub_epi32(y0, _mm_cmplt_epi32(y0, _mm_set1_epi32(h - 1)));
  alignas(16) std::int32_t left[4];
  alignas(16) std::int32_t right[4];
  alignas(16) std::int32_t top[4];
  alignas(16) std::int32_t bottom[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(left), x0);
  _mm_store_si128(reinterpret_cast<__m128i*>(right), x1);
  _mm_store_si128(reinterpret_cast<__m128i*>(top), y0);
  _mm_store_si128(reinterpret_cast<__m128i*>(bottom), y1);
  const auto at = [&](const std::int32_t* rows, const std::int32_t* columns, int k) {
    return std::size_t(rows[k]) * std::size_t(w) + std::size_t(columns[k]);
  };
  // Both components of one tap of the reverse field for the four pixels.
  const auto vectors = [&](const std::int32_t* rows, const std::int32_t* columns, __m128& across,
                           __m128& down) {
    const auto pair = [&](int k) {
      return _mm_loadl_pi(_mm_setzero_ps(),
                          reinterpret_cast<const __m64*>(&reverse.vectors[2 * at(rows, columns, k)]));
    };
    const __m128 low = _mm_unpacklo_ps(pair(0), pair(1));
    const __m128 high = _mm_unpacklo_ps(pair(2), pair(3));
    across = _mm_movelh_ps(low, high);
    down = _mm_movehl_ps(high, low);
  };
  const auto grey = [&](const std::int32_t* rows, const std::int32_t* columns) {
    const float* g = to.grey.data();
    return _mm_setr_ps(g[at(rows, columns, 0)], g[at(rows, columns, 1)], g[at(rows, columns, 2)],
                       g[at(rows, columns, 3)]);
  };
  const auto lerp = [](__m128 a, __m128 b, __m128 share) {
    return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), share));
  };
  __m128 topLeftX;
  __m128 topLeftY;
  __m128 topRightX;
  __m128 topRightY;
  __m128 bottomLeftX;
  __m128 bottomLeftY;
  __m128 bottomRightX;
  __m128 bottomRightY;
  vectors(top, left, topLeftX, topLeftY);
  vectors(top, right, topRightX, topRightY);
  vectors(bottom, left, bottomLeftX, bottomLeftY);
  vectors(bottom, right, bottomRightX, bottomRightY);
  const __m128 backX = lerp(lerp(topLeftX, topRightX, fx), lerp(bottomLeftX, bottomRightX, fx), fy);
  const __m128 backY = lerp(lerp(topLeftY, topRightY, fx), lerp(bottomLeftY, bottomRightY, fx), fy);
  const __m128 tripX = _mm_add_ps(moveX, backX);
  const __m128 tripY = _mm_add_ps(moveY, backY);
  const __m128 roundTrip = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(tripX, tripX), _mm_mul_ps(tripY, tripY)));
  const __m128 sampled = lerp(lerp(grey(top, left), grey(top, right), fx),
                              lerp(grey(bottom, left), grey(bottom, right), fx), fy);
  const __m128 own = _mm_sub_ps(
      _mm_loadu_ps(from.grey.data() + std::size_t(y) * std::size_t(w) + std::size_t(x)), _mm_set1_ps(offset));
  const float* mirroredRow = to.grey.data() + std::size_t(h - 1 - y) * std::size_t(w);
  const __m128 mirroredFour = _mm_loadu_ps(mirroredRow + (w - 4 - x));
  const __m128 mirrored = _mm_shuffle_ps(mirroredFour, mirroredFour, _MM_SHUFFLE(0, 1, 2, 3));
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 difference = _mm_and_ps(_mm_sub_ps(own, sampled), magnitude);
  const __m128 unrelated = _mm_and_ps(_mm_sub_ps(own, mirrored), magnitude);
  alignas(16) float differences[4];
  alignas(16) float unrelatedDifferences[4];
  _mm_store_ps(differences, difference);
  _mm_store_ps(unrelatedDifferences, unrelated);
  for (int k = 0; k < 4; ++k) {
    row.compensated += differences[k];
    row.unrelated += unrelatedDifferences[k];
  }
  const __m128 score = _mm_add_ps(_mm_min_ps(difference, _mm_set1_ps(255.0f)),
                                  _mm_mul_ps(_mm_set1_ps(4.0f), _mm_min_ps(roundTrip, _mm_set1_ps(64.0f))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rank), _mm_cvttps_epi32(_mm_mul_ps(score, _mm_set1_ps(64.0f))));
}

// Ranks every pixel of the `from` frame for splatting: motion-compensated grey difference (each
// frame's mean grey taken out, so fades do not count) plus the forward-backward round-trip
// distance, in 1/64 units.
Agreement rankPixels(const WorkPool& pool, const FlowField& flow, const FlowField& reverse,
                     const PreparedFrame& from, const PreparedFrame& to, std::vector<std::int32_t>& rank) {
  const int w = flow.width;
  const int h = flow.height;
  rank.assign(std::size_t(w) * std::size_t(h), 0);
  const auto offset = float(meanOf(from.grey) - meanOf(to.grey));
  // Sums per row, added up in row order afterwards, keep the totals independent of threading.
  std::vector<Agreement> rows(static_cast<std::size_t>(h));
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* f = flow.vectors.data() + 2 * std::size_t(y) * std::size_t(w);
      const float* g = from.grey.data() + std::size_t(y) * std::size_t(w);
      const float* mirrored = to.grey.data() + std::size_t(h - 1 - y) * std::size_t(w);
      std::int32_t* r = rank.data() + std::size_t(y) * std::size_t(w);
      Agreement& row = rows[std::size_t(y)];
      int x = 0;
      for (; x + 4 <= w; x += 4) rankFour(flow, reverse, from, to, offset, x, int(y), r + x, row);
      for (; x < w; ++x) {
        const float tx = float(x) + f[2 * x];
        const float ty = float(y) + f[2 * x + 1];
        const Vec2 back = sampleField(reverse, tx, ty);
        const float roundTrip = std::sqrt(squaredLength(f[2 * x] + back.x, f[2 * x + 1] + back.y));
        const float difference = std::fabs(g[x] - offset - sampleGrey(to.grey, w, h, tx, ty));
        row.compensated += difference;
        row.unrelated += std::fabs(g[x] - offset - mirrored[w - 1 - x]);
        // std::fmin by a comparison (NaN gives the bound too), which compiles to one instruction.
        const float score =
            (difference < 255.0f ? difference : 255.0f) + 4.0f * (roundTrip < 64.0f ? roundTrip : 64.0f);
        r[x] = std::int32_t(score * 64.0f);
      }
    }
  });
  Agreement total;
  for (const Agreement& row : rows) {
    total.compensated += row.compensated;
    total.unrelated += row.unrelated;
  }
  return total;
}

// The colour histogram of a frame in four interleaved sets of counts: neighbouring pixels of one
// colour then add to different counters rather than wait on each other's increments.
using ColourCounts = std::array<std::array<std::uint32_t, 512>, 4>;

// One row of a frame's encoded copy, its pixels counted into the histogram.
void encodeRow(const std::uint16_t* in, std::uint16_t* out, std::int64_t width, ColourCounts& counts) {
  const std::array<std::uint32_t, 65536>& table = halfTable();
  // A pixel is read and written whole, its four halves in one 64-bit value.
  const auto pixel = [&](std::int64_t x, std::array<std::uint32_t, 512>& count) {
    std::uint64_t p = 0;
    std::memcpy(&p, in + 4 * x, sizeof p);
    const std::uint32_t red = table[p & 0xffffu];
    const std::uint32_t green = table[(p >> 16) & 0xffffu];
    const std::uint32_t blue = table[(p >> 32) & 0xffffu];
    const std::uint64_t q = (red & 0xffffu) | std::uint64_t(green & 0xffffu) << 16 |
                            std::uint64_t(blue & 0xffffu) << 32 | (p & 0xffff000000000000u);
    std::memcpy(out + 4 * x, &q, sizeof q);
    ++count[64 * std::size_t(red >> 16) + 8 * std::size_t(green >> 16) + std::size_t(blue >> 16)];
  };
  std::int64_t x = 0;
  for (; x + 4 <= width; x += 4) {
    for (std::size_t k = 0; k < 4; ++k) pixel(x + std::int64_t(k), counts[k]);
  }
  for (; x < width; ++x) pixel(x, counts[0]);
}

// 255 times the encoded luma of each pixel of a row of floats, four pixels at a time by the same
// operations as the last few one at a time.
void greyRow(const float* pixels, float* grey, std::int64_t width) {
  const CurveTable& encode = encodeCurve();
  const auto luma = [](float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; };
  std::int64_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const float* p = pixels + 4 * x;
    __m128 r = _mm_loadu_ps(p);
    __m128 g = _mm_loadu_ps(p + 4);
    __m128 b = _mm_loadu_ps(p + 8);
    __m128 a = _mm_loadu_ps(p + 12);
    _MM_TRANSPOSE4_PS(r, g, b, a);
    const __m128 sum =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.2126f), r), _mm_mul_ps(_mm_set1_ps(0.7152f), g)),
                   _mm_mul_ps(_mm_set1_ps(0.0722f), b));
    // clampCoordinate's comparisons: NaN goes to 1.
    const __m128 v = _mm_max_ps(_mm_min_ps(sum, _mm_set1_ps(1.0f)), _mm_setzero_ps());
    // The table's interpolation inside [0, 1], where every value now lies.
    const __m128 position = _mm_mul_ps(v, _mm_set1_ps(float(CurveTable::steps)));
    const __m128i index = _mm_cvttps_epi32(_mm_min_ps(position, _mm_set1_ps(float(CurveTable::steps - 1))));
    const __m128 fraction = _mm_sub_ps(position, _mm_cvtepi32_ps(index));
    alignas(16) std::int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
    const auto ends = [&](int k) {
      return _mm_castsi128_ps(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&encode.values[std::size_t(at[k])])));
    };
    const __m128 first = _mm_unpacklo_ps(ends(0), ends(1));
    const __m128 second = _mm_unpacklo_ps(ends(2), ends(3));
    const __m128 low = _mm_movelh_ps(first, second);
    const __m128 high = _mm_movehl_ps(second, first);
    const __m128 curved = _mm_add_ps(low, _mm_mul_ps(_mm_sub_ps(high, low), fraction));
    _mm_storeu_ps(grey + x, _mm_mul_ps(_mm_set1_ps(255.0f), curved));
  }
  for (; x < width; ++x) {
    const float* p = pixels + 4 * x;
    grey[x] = 255.0f * encode(clampCoordinate(luma(p[0], p[1], p[2]), 1.0f));
  }
}

void copyImage(const WorkPool& pool, const FloatImage& from, const MutableFloatImage& to) {
  pool.parallelFor(to.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      std::memcpy(to.pixels + std::size_t(y) * to.stride, from.pixels + std::size_t(y) * from.stride,
                  std::size_t(to.width) * 4 * sizeof(float));
    }
  });
}

void blendImages(const WorkPool& pool, const FloatImage& a, const FloatImage& b, float t,
                 const MutableFloatImage& out) {
  pool.parallelFor(out.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* rowA = a.pixels + std::size_t(y) * a.stride;
      const float* rowB = b.pixels + std::size_t(y) * b.stride;
      float* rowOut = out.pixels + std::size_t(y) * out.stride;
      for (std::int64_t i = 0; i < out.width * 4; ++i) rowOut[i] = rowA[i] * (1 - t) + rowB[i] * t;
    }
  });
}

constexpr std::uint64_t emptyKey = std::numeric_limits<std::uint64_t>::max();

// Rows [begin, end) of splat, writing only the targets in rows [firstTarget, endTarget);
// `shared`: other threads write the same keys at the same time.
template <bool shared>
void splatRows(const FlowField& flow, const std::vector<std::int32_t>& rank, float travel, std::uint64_t side,
               std::uint64_t* keys, std::int64_t begin, std::int64_t end, int firstTarget, int endTarget) {
  const int w = flow.width;
  const int h = flow.height;
  const auto keep = [](std::uint64_t& target, std::uint64_t key) {
    if constexpr (shared) {
      std::atomic_ref<std::uint64_t> slot(target);
      std::uint64_t current = slot.load(std::memory_order_relaxed);
      while (key < current && !slot.compare_exchange_weak(current, key, std::memory_order_relaxed)) {
      }
    } else {
      target = std::min(target, key);
    }
  };
  for (std::int64_t y = begin; y < end; ++y) {
    const float* f = flow.vectors.data() + 2 * std::size_t(y) * std::size_t(w);
    const std::int32_t* r = rank.data() + std::size_t(y) * std::size_t(w);
    for (int x = 0; x < w; ++x) {
      const float qx = float(x) + travel * f[2 * x];
      const float qy = float(y) + travel * f[2 * x + 1];
      if (!(qx > -1.0f && qx < float(w) && qy > -1.0f && qy < float(h))) continue;
      // Rounded down: truncation, one less where that went up (between -1 and 0).
      const int left = int(qx) - (float(int(qx)) > qx ? 1 : 0);
      const int top = int(qy) - (float(int(qy)) > qy ? 1 : 0);
      if (top + 1 < firstTarget || top >= endTarget) continue;
      const std::uint64_t key =
          (std::uint64_t(std::uint32_t(r[x])) << 32) | (std::uint64_t(y * w + x) << 1) | side;
      if (left >= 0 && left + 1 < w && top >= firstTarget && top + 1 < endTarget) {
        std::uint64_t* at = keys + std::size_t(top) * std::size_t(w) + std::size_t(left);
        keep(at[0], key);
        keep(at[1], key);
        keep(at[w], key);
        keep(at[w + 1], key);
        continue;
      }
      for (int ty = std::max(top, firstTarget); ty <= std::min(top + 1, endTarget - 1); ++ty) {
        for (int tx = left; tx <= left + 1; ++tx) {
          if (tx >= 0 && tx < w) keep(keys[std::size_t(ty) * std::size_t(w) + std::size_t(tx)], key);
        }
      }
    }
  }
}

// Target rows a band of splat covers, each band made by one piece.
constexpr int splatBandRows = 16;

// Splats the motion of every pixel of one frame to its position at the phase. Each target keeps
// the candidate with the smallest key (rank, then pixel), which makes the result independent of
// the order in which candidates arrive. Across cores each band of target rows is made by one
// piece, from the source rows whose motion reaches it, in plain memory: an atomic exchange costs
// more than the rest of a pixel's work. Where motion spreads rows so far that the bands would
// each read much of the frame, the rows are split instead and the targets exchanged atomically.
void splat(const WorkPool& pool, const FlowField& flow, const std::vector<std::int32_t>& rank, float travel,
           std::uint64_t side, std::vector<std::uint64_t>& keys) {
  const int w = flow.width;
  const int h = flow.height;
  if (pool.threads() == 1) return splatRows<false>(flow, rank, travel, side, keys.data(), 0, h, 0, h);
  // The first and last band each source row's targets fall in; none in view: first above last.
  std::vector<std::array<int, 2>> reach(static_cast<std::size_t>(h));
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      const float* f = flow.vectors.data() + 2 * std::size_t(y) * std::size_t(w);
      float low = float(h);
      float high = -1.0f;
      for (int x = 0; x < w; ++x) {
        const float qy = float(y) + travel * f[2 * x + 1];
        if (!(qy > -1.0f && qy < float(h))) continue;
        low = std::min(low, qy);
        high = std::max(high, qy);
      }
      reach[std::size_t(y)] = low > high
                                  ? std::array<int, 2>{1, 0}
                                  : std::array<int, 2>{std::max(0, int(std::floor(low))) / splatBandRows,
                                                       std::min(h - 1, int(high) + 1) / splatBandRows};
    }
  });
  std::int64_t visits = 0;
  for (const auto& [first, last] : reach) visits += std::max(0, last - first + 1);
  if (visits > 2 * std::int64_t(h)) {
    pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
      splatRows<true>(flow, rank, travel, side, keys.data(), begin, end, 0, h);
    });
    return;
  }
  const int bands = (h + splatBandRows - 1) / splatBandRows;
  pool.parallelFor(bands, 1, [&](std::int64_t begin, std::int64_t end) {
    for (auto band = int(begin); band < int(end); ++band) {
      for (int y = 0; y < h; ++y) {
        const auto [first, last] = reach[std::size_t(y)];
        if (band < first || band > last) continue;
        splatRows<false>(flow, rank, travel, side, keys.data(), y, y + 1, band * splatBandRows,
                         std::min(h, (band + 1) * splatBandRows));
      }
    }
  });
}

// One level of the pyramid that fills holes: its motion as (x, y) pairs, and whether each pixel
// holds one.
struct MotionLevel {
  int width = 0;
  int height = 0;
  float* motion = nullptr;
  std::uint8_t* valid = nullptr;
};

// Fills targets that no pixel reached with the mean motion of the nearest reached ones, level by
// level of a pyramid (pull), then back down (push). Each level's pixels depend only on the level
// before, so its rows are made in parallel.
void fillHoles(const WorkPool& pool, const MotionLevel& finest) {
  std::vector<MotionLevel> levels{finest};
  // The coarser levels' memory; moving a vector keeps its elements where they are.
  std::vector<std::vector<float>> motions;
  std::vector<std::vector<std::uint8_t>> valids;
  while (true) {
    const MotionLevel below = levels.back();
    const std::size_t size = std::size_t(below.width) * std::size_t(below.height);
    const bool complete = std::all_of(below.valid, below.valid + size, [](std::uint8_t v) { return v != 0; });
    if (complete || (below.width == 1 && below.height == 1)) break;
    MotionLevel above;
    above.width = (below.width + 1) / 2;
    above.height = (below.height + 1) / 2;
    motions.emplace_back(2 * std::size_t(above.width) * std::size_t(above.height), 0.0f);
    valids.emplace_back(std::size_t(above.width) * std::size_t(above.height), 0);
    above.motion = motions.back().data();
    above.valid = valids.back().data();
    pool.parallelFor(above.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (auto y = int(begin); y < int(end); ++y) {
        for (int x = 0; x < above.width; ++x) {
          Vec2 sum;
          int count = 0;
          for (int cy = 2 * y; cy < std::min(2 * y + 2, below.height); ++cy) {
            for (int cx = 2 * x; cx < std::min(2 * x + 2, below.width); ++cx) {
              const std::size_t i = std::size_t(cy) * std::size_t(below.width) + std::size_t(cx);
              if (below.valid[i] == 0) continue;
              sum.x += below.motion[2 * i];
              sum.y += below.motion[2 * i + 1];
              ++count;
            }
          }
          if (count == 0) continue;
          const std::size_t j = std::size_t(y) * std::size_t(above.width) + std::size_t(x);
          above.motion[2 * j] = sum.x / float(count);
          above.motion[2 * j + 1] = sum.y / float(count);
          above.valid[j] = 1;
        }
      }
    });
    levels.push_back(above);
  }
  for (std::size_t k = levels.size() - 1; k-- > 0;) {
    const MotionLevel& level = levels[k];
    const MotionLevel& parent = levels[k + 1];
    pool.parallelFor(level.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
      for (auto y = int(begin); y < int(end); ++y) {
        for (int x = 0; x < level.width; ++x) {
          const std::size_t i = std::size_t(y) * std::size_t(level.width) + std::size_t(x);
          if (level.valid[i] != 0) continue;
          const std::size_t j = std::size_t(y / 2) * std::size_t(parent.width) + std::size_t(x / 2);
          const bool held = parent.valid[j] != 0;
          level.motion[2 * i] = held ? parent.motion[2 * j] : 0.0f;
          level.motion[2 * i + 1] = held ? parent.motion[2 * j + 1] : 0.0f;
          level.valid[i] = 1;
        }
      }
    });
  }
}

// The motion (a towards b) through every pixel of the frame at phase t.
void intermediateMotion(const WorkPool& pool, const MotionEstimate& motion, float t, FlowField& through) {
  const int w = motion.forward.width;
  const int h = motion.forward.height;
  const std::size_t n = std::size_t(w) * std::size_t(h);
  std::vector<std::uint64_t> keys(n, emptyKey);
  splat(pool, motion.forward, motion.rankA, t, 0, keys);
  splat(pool, motion.backward, motion.rankB, 1 - t, 1, keys);
  through.width = w;
  through.height = h;
  // Every value is written below.
  through.vectors.resize(2 * n);
  bool holes = false;
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    bool found = false;
    for (std::int64_t y = begin; y < end; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
        const std::uint64_t key = keys[i];
        float* v = through.vectors.data() + 2 * i;
        if (key == emptyKey) {
          v[0] = 0.0f;
          v[1] = 0.0f;
          found = true;
          continue;
        }
        const auto pixel = std::size_t((key & 0xffffffffu) >> 1);
        const bool fromB = (key & 1u) != 0;
        const float* f = (fromB ? motion.backward : motion.forward).vectors.data() + 2 * pixel;
        v[0] = fromB ? -f[0] : f[0];
        v[1] = fromB ? -f[1] : f[1];
      }
    }
    if (found) std::atomic_ref<bool>(holes).store(true, std::memory_order_relaxed);
  });
  if (!holes) return;
  std::vector<std::uint8_t> reached(n);
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (auto i = std::size_t(begin) * std::size_t(w); i < std::size_t(end) * std::size_t(w); ++i)
      reached[i] = keys[i] != emptyKey ? 1 : 0;
  });
  fillHoles(pool, MotionLevel{w, h, through.vectors.data(), reached.data()});
}

// The minimum and maximum of each component of one row of the field over the window of `radius`
// pixels around each pixel, as (x, y) pairs; two pixels at a time, (x, y, x, y), by the
// comparisons std::min and std::max make in the same order, and the pixels near the ends one at a
// time.
void rowRanges(const float* f, int w, int radius, float* lows, float* highs) {
  const auto one = [&](int x) {
    std::array<float, 4> range = {f[2 * x], f[2 * x], f[2 * x + 1], f[2 * x + 1]};
    for (int i = std::max(0, x - radius); i <= std::min(w - 1, x + radius); ++i) {
      range[0] = std::min(range[0], f[2 * i]);
      range[1] = std::max(range[1], f[2 * i]);
      range[2] = std::min(range[2], f[2 * i + 1]);
      range[3] = std::max(range[3], f[2 * i + 1]);
    }
    lows[2 * x] = range[0];
    highs[2 * x] = range[1];
    lows[2 * x + 1] = range[2];
    highs[2 * x + 1] = range[3];
  };
  int x = 0;
  for (; x < std::min(radius, w); ++x) one(x);
  for (; x + 1 + radius < w; x += 2) {
    __m128 low = _mm_loadu_ps(f + 2 * x);
    __m128 high = low;
    for (int i = x - radius; i <= x + radius; ++i) {
      const __m128 other = _mm_loadu_ps(f + 2 * i);
      low = _mm_min_ps(other, low);
      high = _mm_max_ps(other, high);
    }
    _mm_storeu_ps(lows + 2 * x, low);
    _mm_storeu_ps(highs + 2 * x, high);
  }
  for (; x < w; ++x) one(x);
}

// Motion pixels near a motion edge: where the motion within `radius` pixels varies by more than
// hypothesisSpread full-resolution pixels. Away from them every hypothesis agrees with the
// pixel's own motion, and one is enough.
std::vector<std::uint8_t> motionEdges(const WorkPool& pool, const FlowField& field, int radius, float scaleX,
                                      float scaleY) {
  const int w = field.width;
  const int h = field.height;
  // Every value is written below.
  std::vector<std::uint8_t> edges(std::size_t(w) * std::size_t(h));
  const float limit = hypothesisSpread * hypothesisSpread;
  const __m128 scales = _mm_setr_ps(scaleX, scaleY, scaleX, scaleY);
  const std::size_t pairs = 2 * std::size_t(w);
  pool.parallelFor(h, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    // The row ranges over the horizontal window, of the rows the vertical window of one output
    // row spans, each in the slot of its row number modulo that span.
    const std::size_t span = 2 * std::size_t(radius) + 1;
    std::vector<float> lows(span * pairs);
    std::vector<float> highs(span * pairs);
    const auto slot = [&](std::int64_t row) { return (std::size_t(row) % span) * pairs; };
    std::int64_t made = std::max<std::int64_t>(0, begin - radius);
    for (std::int64_t y = begin; y < end; ++y) {
      const std::int64_t first = std::max<std::int64_t>(0, y - radius);
      const std::int64_t last = std::min<std::int64_t>(h - 1, y + radius);
      for (; made <= last; ++made) {
        rowRanges(field.vectors.data() + std::size_t(made) * pairs, w, radius, &lows[slot(made)],
                  &highs[slot(made)]);
      }
      std::uint8_t* row = edges.data() + std::size_t(y) * std::size_t(w);
      int x = 0;
      for (; x + 2 <= w; x += 2) {
        const std::size_t at = 2 * std::size_t(x);
        __m128 low = _mm_loadu_ps(&lows[slot(y) + at]);
        __m128 high = _mm_loadu_ps(&highs[slot(y) + at]);
        for (std::int64_t j = first; j <= last; ++j) {
          low = _mm_min_ps(_mm_loadu_ps(&lows[slot(j) + at]), low);
          high = _mm_max_ps(_mm_loadu_ps(&highs[slot(j) + at]), high);
        }
        const __m128 spans = _mm_mul_ps(_mm_sub_ps(high, low), scales);
        const __m128 squares = _mm_mul_ps(spans, spans);
        const __m128 lengths = _mm_add_ps(squares, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(2, 3, 0, 1)));
        const int beyond = _mm_movemask_ps(_mm_cmpgt_ps(lengths, _mm_set1_ps(limit)));
        row[x] = (beyond & 1) != 0 ? 1 : 0;
        row[x + 1] = (beyond & 4) != 0 ? 1 : 0;
      }
      for (; x < w; ++x) {
        const std::size_t at = 2 * std::size_t(x);
        std::array<float, 4> range = {lows[slot(y) + at], highs[slot(y) + at], lows[slot(y) + at + 1],
                                      highs[slot(y) + at + 1]};
        for (std::int64_t j = first; j <= last; ++j) {
          range[0] = std::min(range[0], lows[slot(j) + at]);
          range[1] = std::max(range[1], highs[slot(j) + at]);
          range[2] = std::min(range[2], lows[slot(j) + at + 1]);
          range[3] = std::max(range[3], highs[slot(j) + at + 1]);
        }
        const float spanX = (range[1] - range[0]) * scaleX;
        const float spanY = (range[3] - range[2]) * scaleY;
        row[x] = spanX * spanX + spanY * spanY > limit ? 1 : 0;
      }
    }
  });
  return edges;
}

// Mixing weight of one motion hypothesis from the squared colour difference of the two frames
// along it (sRGB-encoded, summed over R, G, B): a rational falloff, exact in any arithmetic.
float agreementWeight(float difference) {
  const float q = 1.0f + difference * hypothesisSharpness;
  return 1.0f / (q * q);
}

// Where a bilinear sample of the field reads along one axis, as sampleField takes it: the two
// vectors around the point and the share of the second.
struct FieldTaps {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  float share = 0;
};

FieldTaps fieldTaps(float position, int size) {
  const float clamped = clampCoordinate(position, float(size - 1));
  const int first = int(clamped);
  return FieldTaps{std::uint32_t(first), std::uint32_t(std::min(first + 1, size - 1)),
                   clamped - float(first)};
}

// What one column of output pixels reads of the field: around its own point and the points
// hypothesisReach to its left and right, and its cell of the edge mask.
struct FieldColumn {
  FieldTaps own;
  FieldTaps left;
  FieldTaps right;
  std::uint32_t edge = 0;
};

// Everything one band of an in-between frame is made from.
struct RowJob {
  float t = 0;
  const FlowField* field = nullptr;
  const std::vector<std::uint8_t>* edges = nullptr;
  const std::vector<FieldColumn>* columns = nullptr;
  HalfImage encodedA;
  HalfImage encodedB;
  std::int64_t firstRow = 0;
  // Where the rows go: floats, or half floats where `halves` has pixels.
  MutableFloatImage floats;
  MutableHalfImage halves;
};

// Output pixels per motion pixel, and the way back.
struct FieldScale {
  float x = 0;
  float y = 0;
  float inverseX = 0;
  float inverseY = 0;
};

FieldScale fieldScale(const FlowField& field, const HalfImage& image) {
  FieldScale scale;
  scale.x = float(image.width) / float(field.width);
  scale.y = float(image.height) / float(field.height);
  scale.inverseX = 1.0f / scale.x;
  scale.inverseY = 1.0f / scale.y;
  return scale;
}

// Where the field is read along an output row or column: the motion pixel under the centre of
// output pixel `index`.
float fieldPosition(std::int64_t index, float inverse) { return (float(index) + 0.5f) * inverse - 0.5f; }

std::vector<FieldColumn> fieldColumns(const FlowField& field, const FieldScale& scale, std::int64_t width) {
  std::vector<FieldColumn> columns(static_cast<std::size_t>(width));
  const float spread = hypothesisReach * scale.inverseX;
  for (std::int64_t x = 0; x < width; ++x) {
    const float mx = fieldPosition(x, scale.inverseX);
    FieldColumn& column = columns[std::size_t(x)];
    column.own = fieldTaps(mx, field.width);
    column.left = fieldTaps(mx - spread, field.width);
    column.right = fieldTaps(mx + spread, field.width);
    column.edge = std::uint32_t(std::clamp(int(mx + 0.5f), 0, field.width - 1));
  }
  return columns;
}

// One field row stepped along an output row: for each output pixel, the field's vector at its
// `taps` across the row, as sampleField's first (horizontal) step works it out. A stripe of
// output rows works out each field row it reads once; the slots hold the rows by their number, as
// many as one output row reads, so none it needs is ever put out. Two floats a pixel keep the
// rows a pass reads in the second-level cache beside the frames' rows.
struct SteppedRows {
  const FlowField* field = nullptr;
  const std::vector<FieldColumn>* columns = nullptr;
  FieldTaps FieldColumn::*taps = nullptr;
  std::size_t slots = 0;
  std::vector<std::int64_t> rowIn;
  std::unique_ptr<float[]> values;

  SteppedRows(const FlowField& f, const std::vector<FieldColumn>& c, FieldTaps FieldColumn::*t, std::size_t s)
      : field(&f),
        columns(&c),
        taps(t),
        slots(s),
        rowIn(s, -1),
        values(std::make_unique_for_overwrite<float[]>(2 * s * c.size())) {}

  const float* row(std::uint32_t index) {
    const std::size_t width = columns->size();
    float* out = values.get() + 2 * std::size_t(index % slots) * width;
    if (rowIn[index % slots] == std::int64_t(index)) return out;
    rowIn[index % slots] = index;
    const float* vectors = field->vectors.data() + 2 * std::size_t(index) * std::size_t(field->width);
    const auto pair = [&](std::uint32_t at) {
      return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(vectors + 2 * at));
    };
    for (std::size_t x = 0; x < width; ++x) {
      const FieldTaps& across = (*columns)[x].*taps;
      const __m128 left = pair(across.first);
      _mm_storel_pi(
          reinterpret_cast<__m64*>(out + 2 * x),
          _mm_add_ps(left, _mm_mul_ps(_mm_sub_ps(pair(across.second), left), _mm_set1_ps(across.share))));
    }
    return out;
  }
};

// Where a bilinear sample of the field reads vertically: two stepped rows and the share of the
// second.
struct FieldRows {
  const float* above = nullptr;
  const float* below = nullptr;
  float share = 0;
};

FieldRows fieldRows(SteppedRows& stepped, float position) {
  const FieldTaps taps = fieldTaps(position, stepped.field->height);
  return FieldRows{stepped.row(taps.first), stepped.row(taps.second), taps.share};
}

// sampleField at output pixel x by the same operations, from the field rows above and below
// stepped along the output row; the vector in lanes 0 and 1 and again in 2 and 3.
__m128 sampleFieldAt(const FieldRows& rows, std::size_t x) {
  const auto twice = [](const float* p) {
    const __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
    return _mm_movelh_ps(v, v);
  };
  const __m128 top = twice(rows.above + 2 * x);
  return _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(twice(rows.below + 2 * x), top), _mm_set1_ps(rows.share)));
}

// The points at which frames a and b are sampled for the output pixel (x, y) and the motion v
// through it (both lanes 0 and 1, repeated in 2 and 3): x - t v in a, x + (1 - t) v in b.
__m128 samplePoints(__m128 pixel, __m128 travel, __m128 v) {
  return _mm_add_ps(pixel, _mm_mul_ps(travel, v));
}

// A pixel on a motion edge whose neighbours move differently: all five motions are tried.
struct EdgePixel {
  std::int64_t x = 0;
  __m128 candidates[5];
};

// The colour at an output pixel mixed from five motion hypotheses, each weighted by how well the
// two frames agree along it. The samples along the pixel's own motion (the first) and their mix
// are at hand already; `mixed` is left as it is when both frames agree along it, as the others
// are then not tried (in flat regions they would all give the same colour).
template <class Halves>
inline void mixHypotheses(const RowJob& job, const EdgePixel& edge, __m128 pixel, __m128 travel, __m128 ownA,
                          __m128 ownB, float* mixed) {
  const float t = job.t;
  const __m128 shareA = _mm_set1_ps(1 - t);
  const __m128 shareB = _mm_set1_ps(t);
  __m128 sum = _mm_setzero_ps();
  float weights = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    __m128 colourA = ownA;
    __m128 colourB = ownB;
    if (k > 0) {
      sampleRgbaPair<Halves>(job.encodedA, job.encodedB, samplePoints(pixel, travel, edge.candidates[k]),
                             colourA, colourB);
    }
    alignas(16) float squares[4];
    const __m128 step = _mm_sub_ps(colourA, colourB);
    _mm_store_ps(squares, _mm_mul_ps(step, step));
    const float difference = squares[0] + squares[1] + squares[2];
    if (k == 0 && difference < hypothesisEnough) return;
    const __m128 colour = _mm_add_ps(_mm_mul_ps(shareA, colourA), _mm_mul_ps(shareB, colourB));
    const float weight = agreementWeight(difference);
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(weight), colour));
    weights += weight;
  }
  _mm_storeu_ps(mixed, _mm_div_ps(sum, _mm_set1_ps(weights)));
}

// Rows [begin, end) of the band; `Halves` widens the half-float pixels. Each row goes in passes
// (motion and sample points, colours, hypotheses at motion edges, decoding), which keeps the
// chains of dependent operations short enough for the processor to work on several pixels at
// once, and the passes free of branches the processor could not foresee.
template <class Halves>
inline void synthesizeBandRows(const RowJob& job, std::int64_t begin, std::int64_t end) {
  const float t = job.t;
  const FlowField& field = *job.field;
  const std::vector<std::uint8_t>& edges = *job.edges;
  const std::vector<FieldColumn>& columns = *job.columns;
  const std::int64_t width = job.encodedA.width;
  const std::int64_t firstRow = job.firstRow;
  const FieldScale scale = fieldScale(field, job.encodedA);
  const float spreadY = hypothesisReach * scale.inverseY;
  const CurveTable& decode = decodeCurve();
  const __m128 shareA = _mm_set1_ps(1 - t);
  const __m128 shareB = _mm_set1_ps(t);
  const __m128 scales = _mm_setr_ps(scale.x, scale.y, scale.x, scale.y);
  const __m128 travel = _mm_setr_ps(-t, -t, 1 - t, 1 - t);
  const __m128 spreadLimit = _mm_set1_ps(hypothesisSpread * hypothesisSpread);
  // Per pixel of a row the points in a and b along its own motion, then in their place its
  // colour before decoding (the frame is written once, at the end), and the samples of a and b
  // behind that colour; the edge pixels in order, the first edgeCount of them.
  // Every row writes them before it reads them, so they start unset.
  const auto pixels = std::make_unique_for_overwrite<float[]>(4 * std::size_t(width));
  const auto samples = std::make_unique_for_overwrite<float[]>(8 * std::size_t(width));
  const auto edgePixels = std::make_unique_for_overwrite<EdgePixel[]>(std::size_t(width));
  // One output row reads field rows no further apart than its two hypothesis rows, and the row
  // after each.
  const auto slots = std::size_t(2.0f * spreadY) + 4;
  SteppedRows steppedOwn(field, columns, &FieldColumn::own, slots);
  SteppedRows steppedLeft(field, columns, &FieldColumn::left, 2);
  SteppedRows steppedRight(field, columns, &FieldColumn::right, 2);
  for (std::int64_t y = firstRow + begin; y < firstRow + end; ++y) {
    const float my = fieldPosition(y, scale.inverseY);
    const std::uint8_t* edgeRow =
        edges.data() +
        std::size_t(std::clamp(int(my + 0.5f), 0, field.height - 1)) * std::size_t(field.width);
    // The rows only edge pixels read are stepped where the row has any.
    const bool anyEdge =
        std::any_of(edgeRow, edgeRow + field.width, [](std::uint8_t edge) { return edge != 0; });
    const FieldRows down = fieldRows(steppedOwn, my);
    const FieldRows up = anyEdge ? fieldRows(steppedOwn, my - spreadY) : FieldRows{};
    const FieldRows lower = anyEdge ? fieldRows(steppedOwn, my + spreadY) : FieldRows{};
    const FieldRows downLeft = anyEdge ? fieldRows(steppedLeft, my) : FieldRows{};
    const FieldRows downRight = anyEdge ? fieldRows(steppedRight, my) : FieldRows{};
    std::size_t edgeCount = 0;
    for (std::int64_t x = 0; x < width; ++x) {
      const FieldColumn& column = columns[std::size_t(x)];
      const __m128 pixel = _mm_setr_ps(float(x), float(y), float(x), float(y));
      const __m128 own = _mm_mul_ps(sampleFieldAt(down, std::size_t(x)), scales);
      _mm_storeu_ps(&pixels[4 * std::size_t(x)], samplePoints(pixel, travel, own));
      // On motion edges the motions around the pixel are tried too where they differ from its own.
      if (edgeRow[column.edge] == 0) continue;
      EdgePixel& edge = edgePixels[edgeCount];
      edge.x = x;
      edge.candidates[0] = own;
      edge.candidates[1] = _mm_mul_ps(sampleFieldAt(downLeft, std::size_t(x)), scales);
      edge.candidates[2] = _mm_mul_ps(sampleFieldAt(downRight, std::size_t(x)), scales);
      edge.candidates[3] = _mm_mul_ps(sampleFieldAt(up, std::size_t(x)), scales);
      edge.candidates[4] = _mm_mul_ps(sampleFieldAt(lower, std::size_t(x)), scales);
      // The squared distances of the four to the own motion side by side; one above the limit
      // is enough (a NaN distance never is). The slot is kept only then.
      const auto squares = [&](std::size_t k) {
        const __m128 step = _mm_sub_ps(edge.candidates[k], own);
        return _mm_mul_ps(step, step);
      };
      const __m128 sideways = _mm_shuffle_ps(squares(1), squares(2), _MM_SHUFFLE(1, 0, 1, 0));
      const __m128 vertical = _mm_shuffle_ps(squares(3), squares(4), _MM_SHUFFLE(1, 0, 1, 0));
      const __m128 distances = _mm_add_ps(_mm_shuffle_ps(sideways, vertical, _MM_SHUFFLE(2, 0, 2, 0)),
                                          _mm_shuffle_ps(sideways, vertical, _MM_SHUFFLE(3, 1, 3, 1)));
      edgeCount += std::size_t(_mm_movemask_ps(_mm_cmpgt_ps(distances, spreadLimit)) != 0);
    }
    // Every pixel along its own motion.
    for (std::int64_t x = 0; x < width; ++x) {
      __m128 colourA;
      __m128 colourB;
      float* at = &pixels[4 * std::size_t(x)];
      sampleRgbaPair<Halves>(job.encodedA, job.encodedB, _mm_loadu_ps(at), colourA, colourB);
      _mm_storeu_ps(&samples[8 * std::size_t(x)], colourA);
      _mm_storeu_ps(&samples[8 * std::size_t(x) + 4], colourB);
      _mm_storeu_ps(at, _mm_add_ps(_mm_mul_ps(shareA, colourA), _mm_mul_ps(shareB, colourB)));
    }
    for (std::size_t k = 0; k < edgeCount; ++k) {
      const EdgePixel& edge = edgePixels[k];
      const __m128 pixel = _mm_setr_ps(float(edge.x), float(y), float(edge.x), float(y));
      const float* own = &samples[8 * std::size_t(edge.x)];
      mixHypotheses<Halves>(job, edge, pixel, travel, _mm_loadu_ps(own), _mm_loadu_ps(own + 4),
                            &pixels[4 * std::size_t(edge.x)]);
    }
    const std::size_t values = 4 * std::size_t(width);
    if (job.halves.pixels == nullptr) {
      float* row = job.floats.pixels + std::size_t(y - firstRow) * job.floats.stride;
      for (std::size_t i = 0; i < values; i += 4)
        _mm_storeu_ps(row + i, decode.colour(_mm_loadu_ps(&pixels[i])));
      continue;
    }
    // Decoded in place and rounded from there, while the row is still in the first-level cache.
    for (std::size_t i = 0; i < values; i += 4)
      _mm_storeu_ps(&pixels[i], decode.colour(_mm_loadu_ps(&pixels[i])));
    floatsToHalves(pixels.get(), job.halves.pixels + std::size_t(y - firstRow) * job.halves.stride, values);
  }
}

// The band rows with F16C widening, for processors that have it: the same bytes, sooner.
__attribute__((target("avx,f16c"), flatten)) void synthesizeBandRowsF16c(const RowJob& job,
                                                                         std::int64_t begin,
                                                                         std::int64_t end) {
  synthesizeBandRows<F16cHalves>(job, begin, end);
}

void synthesizeBandRowsPlain(const RowJob& job, std::int64_t begin, std::int64_t end) {
  synthesizeBandRows<PlainHalves>(job, begin, end);
}

}  // namespace

void prepareFrame(const WorkPool& pool, const HalfImage& image, PreparedFrame& frame,
                  const MotionSettings& settings) {
  frame.width = image.width;
  frame.height = image.height;
  frame.colours.fill(0.0f);
  if (std::min(image.width, image.height) < minimumFlowSide) {
    frame.motionWidth = 0;
    frame.motionHeight = 0;
    frame.encoded.clear();
    frame.grey.clear();
    frame.pyramid.levels.clear();
    return;
  }
  std::int64_t shrink = 1;
  while (std::max(image.width, image.height) > settings.maxFlowSide * shrink &&
         std::min(image.width, image.height) >= 2 * minimumFlowSide * shrink) {
    shrink *= 2;
  }
  const std::size_t packed = std::size_t(image.width) * 4;
  // Every value is written below: memory kept from the last frame is not cleared first.
  frame.encoded.resize(packed * std::size_t(image.height));
  // The motion picture is the mean grey of blocks of shrink x shrink pixels, the last block of a
  // row or column taking the pixels left over; it is summed block row by block row, so no grey
  // copy of the whole frame is needed.
  const auto motionWidth = int((image.width + shrink / 2) / shrink);
  const auto motionHeight = int((image.height + shrink / 2) / shrink);
  frame.motionWidth = motionWidth;
  frame.motionHeight = motionHeight;
  frame.grey.resize(std::size_t(motionWidth) * std::size_t(motionHeight));
  const auto blockEnd = [&](std::int64_t block, int blocks, std::int64_t size) {
    return block == blocks - 1 ? size : (block + 1) * shrink;
  };
  // Integer counts add up to the same totals whatever the threading.
  std::array<std::uint32_t, 512> counts{};
  std::mutex countsMutex;
  pool.parallelFor(motionHeight, std::max<std::int64_t>(1, rowGrain / shrink),
                   [&](std::int64_t begin, std::int64_t end) {
                     std::vector<float> line(packed);
                     std::vector<float> greyLine(static_cast<std::size_t>(image.width));
                     std::vector<float> sums(static_cast<std::size_t>(motionWidth));
                     ColourCounts count{};
                     for (std::int64_t block = begin; block < end; ++block) {
                       std::fill(sums.begin(), sums.end(), 0.0f);
                       const std::int64_t top = block * shrink;
                       const std::int64_t bottom = blockEnd(block, motionHeight, image.height);
                       for (std::int64_t y = top; y < bottom; ++y) {
                         const std::uint16_t* in = image.pixels + std::size_t(y) * image.stride;
                         encodeRow(in, frame.encoded.data() + std::size_t(y) * packed, image.width, count);
                         halvesToFloats(in, line.data(), packed);
                         greyRow(line.data(), greyLine.data(), image.width);
                         // Each block's sum takes its pixels in row order, as one running value.
                         for (int x = 0; x < motionWidth; ++x) {
                           float sum = sums[std::size_t(x)];
                           for (std::int64_t i = x * shrink; i < blockEnd(x, motionWidth, image.width); ++i)
                             sum += greyLine[std::size_t(i)];
                           sums[std::size_t(x)] = sum;
                         }
                       }
                       float* grey = frame.grey.data() + std::size_t(block) * std::size_t(motionWidth);
                       const auto rows = float(bottom - top);
                       for (int x = 0; x < motionWidth; ++x) {
                         const std::int64_t left = std::int64_t(x) * shrink;
                         const std::int64_t right = blockEnd(x, motionWidth, image.width);
                         grey[x] = sums[std::size_t(x)] / (rows * float(right - left));
                       }
                     }
                     const std::lock_guard lock(countsMutex);
                     for (const auto& set : count) {
                       for (std::size_t k = 0; k < counts.size(); ++k) counts[k] += set[k];
                     }
                   });
  const double pixels = double(image.width) * double(image.height);
  for (std::size_t k = 0; k < counts.size(); ++k) frame.colours[k] = float(double(counts[k]) / pixels);
  buildFlowPyramid(pool, frame.grey.data(), motionWidth, motionHeight, frame.pyramid);
}

PreparedFrame prepareFrame(const WorkPool& pool, const FloatImage& image, const MotionSettings& settings) {
  const std::size_t packed = std::size_t(image.width) * 4;
  std::vector<std::uint16_t> halves(packed * std::size_t(image.height));
  pool.parallelFor(image.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y)
      floatsToHalves(image.pixels + std::size_t(y) * image.stride, halves.data() + std::size_t(y) * packed,
                     packed);
  });
  PreparedFrame frame;
  prepareFrame(pool, HalfImage{halves.data(), image.width, image.height, packed}, frame, settings);
  return frame;
}

MotionEstimate estimateMotion(const WorkPool& pool, const PreparedFrame& a, const PreparedFrame& b,
                              const MotionSettings& settings) {
  MotionEstimate motion;
  if (a.grey.empty() || b.grey.empty()) return motion;
  const int w = a.motionWidth;
  const int h = a.motionHeight;
  // Pictures too small for the patch search are blended.
  patchFlows(pool, a.pyramid, b.pyramid,
             FlowSearch{.patchStride = settings.patchStride, .iterations = settings.gradientIterations},
             motion.forward.vectors, motion.backward.vectors);
  if (motion.forward.vectors.empty()) return MotionEstimate{};
  motion.forward.width = motion.backward.width = w;
  motion.forward.height = motion.backward.height = h;
  sanitize(pool, motion.forward);
  sanitize(pool, motion.backward);
  const Agreement ab = rankPixels(pool, motion.forward, motion.backward, a, b, motion.rankA);
  const Agreement ba = rankPixels(pool, motion.backward, motion.forward, b, a, motion.rankB);
  const double pixels = 2.0 * double(w) * double(h);
  const double compensated = (ab.compensated + ba.compensated) / pixels;
  const double unrelated = (ab.unrelated + ba.unrelated) / pixels;
  // Moving light and low contrast can defeat the motion estimate; a new shot also brings new
  // colours.
  double colourChange = 0;
  for (std::size_t k = 0; k < a.colours.size(); ++k) colourChange += std::fabs(a.colours[k] - b.colours[k]);
  const bool cut = compensated > cutMinimumDifference && compensated > cutShareOfUnrelated * unrelated &&
                   colourChange > cutColourChange;
  motion.kind = cut ? PairKind::cut : PairKind::motion;
  return motion;
}

MotionEstimate estimateMotion(const WorkPool& pool, const FloatImage& a, const FloatImage& b,
                              const MotionSettings& settings) {
  return estimateMotion(pool, prepareFrame(pool, a, settings), prepareFrame(pool, b, settings), settings);
}

PhaseMotion phaseMotion(const WorkPool& pool, const MotionEstimate& motion, const PreparedFrame& a,
                        float phase) {
  PhaseMotion result;
  result.phase = std::isnan(phase) ? 0.5f : std::clamp(phase, 0.0f, 1.0f);
  intermediateMotion(pool, motion, result.phase, result.through);
  const float scaleX = float(a.width) / float(result.through.width);
  const float scaleY = float(a.height) / float(result.through.height);
  result.edges =
      motionEdges(pool, result.through, int(hypothesisReach * std::fmax(1.0f / scaleX, 1.0f / scaleY)) + 2,
                  scaleX, scaleY);
  return result;
}

namespace {

void synthesizeInto(const WorkPool& pool, const PhaseMotion& motion, const PreparedFrame& preparedA,
                    const PreparedFrame& preparedB, std::int64_t firstRow, const MutableFloatImage& floats,
                    const MutableHalfImage& halves) {
  const std::size_t packed = std::size_t(preparedA.width) * 4;
  const HalfImage encodedA{preparedA.encoded.data(), preparedA.width, preparedA.height, packed};
  const std::vector<FieldColumn> columns =
      fieldColumns(motion.through, fieldScale(motion.through, encodedA), preparedA.width);
  const RowJob job{
      motion.phase,  &motion.through,
      &motion.edges, &columns,
      encodedA,      HalfImage{preparedB.encoded.data(), preparedA.width, preparedA.height, packed},
      firstRow,      floats,
      halves};
  static const bool f16c = hasF16c();
  const std::int64_t rows = halves.pixels != nullptr ? halves.height : floats.height;
  pool.parallelFor(rows, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    if (f16c) return synthesizeBandRowsF16c(job, begin, end);
    synthesizeBandRowsPlain(job, begin, end);
  });
}

}  // namespace

void synthesizeRows(const WorkPool& pool, const PhaseMotion& motion, const PreparedFrame& a,
                    const PreparedFrame& b, std::int64_t firstRow, const MutableFloatImage& band) {
  synthesizeInto(pool, motion, a, b, firstRow, band, {});
}

void synthesizeRows(const WorkPool& pool, const PhaseMotion& motion, const PreparedFrame& a,
                    const PreparedFrame& b, std::int64_t firstRow, const MutableHalfImage& band) {
  synthesizeInto(pool, motion, a, b, firstRow, {}, band);
}

void synthesizeMotion(const WorkPool& pool, const MotionEstimate& motion, const PreparedFrame& a,
                      const PreparedFrame& b, float phase, const MutableFloatImage& out) {
  synthesizeRows(pool, phaseMotion(pool, motion, a, phase), a, b, 0, out);
}

void synthesizeFrame(const WorkPool& pool, const MotionEstimate& motion, const FloatImage& a,
                     const FloatImage& b, float phase, const MutableFloatImage& out) {
  const float t = std::isnan(phase) ? 0.0f : std::clamp(phase, 0.0f, 1.0f);
  if (t <= 0.0f) return copyImage(pool, a, out);
  if (t >= 1.0f) return copyImage(pool, b, out);
  if (motion.kind == PairKind::blend) return blendImages(pool, a, b, t, out);
  if (motion.kind == PairKind::cut) return copyImage(pool, t < 0.5f ? a : b, out);
  synthesizeMotion(pool, motion, prepareFrame(pool, a), prepareFrame(pool, b), t, out);
}

}  // namespace vantera
