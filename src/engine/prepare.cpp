// Preparation of a source frame: its encoded copy, its grey picture at motion resolution and
// its pyramid, and its colour histogram.
#include "engine/engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/half.h"
#include "base/parallel.h"
#include "engine/curves.h"
#include "engine/flow.h"
#include "engine/shared.h"

namespace vantera {
namespace {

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

}  // namespace

void prepareFrame(const WorkPool& pool, const HalfImage& image, PreparedFrame& frame,
                  const MotionSettings& settings) {
  frame.width = image.width;
  frame.height = image.height;
  frame.colours.fill(0.0f);
  if (std::min(image.width, image.height) < minimumFlowSide) {
    reshape(frame.encoded, 0, 0, 0);
    reshape(frame.grey, 0, 0, 0);
    reshape(frame.fineGrey, 0, 0, 0);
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
  reshape(frame.encoded, image.width, image.height, packed);
  // The motion picture is the mean grey of blocks of shrink x shrink pixels, the last block of a
  // row or column taking the pixels left over; it is summed block row by block row, so no grey
  // copy of the whole frame is needed.
  const auto motionWidth = int((image.width + shrink / 2) / shrink);
  const auto motionHeight = int((image.height + shrink / 2) / shrink);
  reshape(frame.grey, motionWidth, motionHeight, std::size_t(motionWidth));
  // Where the motion is shrunk, the grey picture at twice its resolution too (blocks of half the
  // size), summed alike; its rows never straddle two block rows of the motion picture.
  const std::int64_t fineShrink = shrink / 2;
  const auto fineWidth = int(shrink > 1 ? (image.width + fineShrink / 2) / fineShrink : 0);
  const auto fineHeight = int(shrink > 1 ? (image.height + fineShrink / 2) / fineShrink : 0);
  reshape(frame.fineGrey, fineWidth, fineHeight, std::size_t(fineWidth));
  const auto fineEnd = [&](std::int64_t block, int blocks, std::int64_t size) {
    return block == blocks - 1 ? size : (block + 1) * fineShrink;
  };
  const auto blockEnd = [&](std::int64_t block, int blocks, std::int64_t size) {
    return block == blocks - 1 ? size : (block + 1) * shrink;
  };
  // Integer counts add up to the same totals whatever the threading.
  std::array<std::uint32_t, 512> counts{};
  std::mutex countsMutex;
  // Adds a row of greys to its block row of the fine picture, which takes the mean once the row
  // is its block row's last; `sums` holds the block row's running sums.
  const auto addFineRow = [&](std::int64_t y, const std::vector<float>& greyLine, std::vector<float>& sums) {
    if (fineShrink == 1) {
      std::copy(greyLine.begin(), greyLine.end(), frame.fineGrey.row(y));
      return;
    }
    const std::int64_t block = std::min<std::int64_t>(y / fineShrink, fineHeight - 1);
    const std::int64_t top = block * fineShrink;
    if (y == top) std::fill(sums.begin(), sums.end(), 0.0f);
    for (int x = 0; x < fineWidth; ++x) {
      float sum = sums[std::size_t(x)];
      for (std::int64_t i = x * fineShrink; i < fineEnd(x, fineWidth, image.width); ++i)
        sum += greyLine[std::size_t(i)];
      sums[std::size_t(x)] = sum;
    }
    const std::int64_t bottom = fineEnd(block, fineHeight, image.height);
    if (y + 1 < bottom) return;
    float* fine = frame.fineGrey.row(block);
    const auto rows = float(bottom - top);
    for (int x = 0; x < fineWidth; ++x) {
      const std::int64_t left = std::int64_t(x) * fineShrink;
      fine[x] = sums[std::size_t(x)] / (rows * float(fineEnd(x, fineWidth, image.width) - left));
    }
  };
  pool.parallelFor(motionHeight, std::max<std::int64_t>(1, rowGrain / shrink),
                   [&](std::int64_t begin, std::int64_t end) {
                     std::vector<float> line(packed);
                     std::vector<float> greyLine(static_cast<std::size_t>(image.width));
                     std::vector<float> sums(static_cast<std::size_t>(motionWidth));
                     std::vector<float> fineSums(static_cast<std::size_t>(fineWidth));
                     ColourCounts count{};
                     for (std::int64_t block = begin; block < end; ++block) {
                       std::fill(sums.begin(), sums.end(), 0.0f);
                       const std::int64_t top = block * shrink;
                       const std::int64_t bottom = blockEnd(block, motionHeight, image.height);
                       for (std::int64_t y = top; y < bottom; ++y) {
                         const std::uint16_t* in = image.row(y);
                         encodeRow(in, frame.encoded.row(y), image.width, count);
                         halvesToFloats(in, line.data(), packed);
                         greyRow(line.data(), greyLine.data(), image.width);
                         // Each block's sum takes its pixels in row order, as one running value.
                         for (int x = 0; x < motionWidth; ++x) {
                           float sum = sums[std::size_t(x)];
                           for (std::int64_t i = x * shrink; i < blockEnd(x, motionWidth, image.width); ++i)
                             sum += greyLine[std::size_t(i)];
                           sums[std::size_t(x)] = sum;
                         }
                         if (fineWidth > 0) addFineRow(y, greyLine, fineSums);
                       }
                       float* grey = frame.grey.row(block);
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
  buildFlowPyramid(pool, frame.grey.view(), frame.pyramid);
}

PreparedFrame prepareFrame(const WorkPool& pool, const FloatImage& image, const MotionSettings& settings) {
  const std::size_t packed = std::size_t(image.width) * 4;
  std::vector<std::uint16_t> halves(packed * std::size_t(image.height));
  const MutableHalfImage rounded = packedPlane(halves.data(), image.width, image.height, 4);
  pool.parallelFor(image.height, rowGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) floatsToHalves(image.row(y), rounded.row(y), packed);
  });
  PreparedFrame frame;
  prepareFrame(pool, rounded, frame, settings);
  return frame;
}

}  // namespace vantera
