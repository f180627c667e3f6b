#include "motion/measures.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "base/parallel.h"

namespace vantera {
namespace {

// Luma of a BGRA pixel, 32-bit float, blue and green summed first.
inline float luma(const std::byte* pixel) {
  const auto b = float(std::uint8_t(pixel[0]));
  const auto g = float(std::uint8_t(pixel[1]));
  const auto r = float(std::uint8_t(pixel[2]));
  return (b * 0.114f + g * 0.587f) + r * 0.299f;
}

// Four pixels at a time in the same float steps as `luma`, so the results are the same bits; a
// pixel read as a little-endian 32-bit word has blue in its low byte.
void lumaRow(const std::byte* row, std::int64_t width, float* out) {
  using Int4 = std::int32_t __attribute__((vector_size(16)));
  using Float4 = float __attribute__((vector_size(16)));
  const Float4 blue = {0.114f, 0.114f, 0.114f, 0.114f};
  const Float4 green = {0.587f, 0.587f, 0.587f, 0.587f};
  const Float4 red = {0.299f, 0.299f, 0.299f, 0.299f};
  std::int64_t x = 0;
  for (; x + 4 <= width; x += 4) {
    Int4 pixels;
    std::memcpy(&pixels, row + 4 * x, sizeof pixels);
    const Float4 b = __builtin_convertvector(pixels & 0xFF, Float4);
    const Float4 g = __builtin_convertvector((pixels >> 8) & 0xFF, Float4);
    const Float4 r = __builtin_convertvector((pixels >> 16) & 0xFF, Float4);
    const Float4 values = (b * blue + g * green) + r * red;
    std::memcpy(out + x, &values, sizeof values);
  }
  for (; x < width; ++x) out[x] = luma(row + 4 * x);
}

// Maps a float onto an unsigned key whose order is the float order, with -0 and 0 equal and
// every not-a-number above all numbers.
inline std::uint32_t orderKey(float value) {
  if (std::isnan(value)) return 0xFFFFFFFFu;
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits == 0x80000000u) bits = 0;
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

inline float keyValue(std::uint32_t key) {
  if (key == 0xFFFFFFFFu) return std::numeric_limits<float>::quiet_NaN();
  const std::uint32_t bits = (key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key;
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

constexpr std::uint32_t zeroKey = 0x80000000u;

// Calls visit(x, y, dx, dy) for the flow pixels of rows [begin, end), row by row, left to right.
template <class Visit>
void forEachVector(const FlowField& flow, std::int64_t begin, std::int64_t end, Visit&& visit) {
  for (std::int64_t y = begin; y < end; ++y) {
    const std::byte* row = flow.row(y);
    for (std::int64_t x = 0; x < flow.width; ++x) {
      float vector[2];
      std::memcpy(vector, row + 8 * x, sizeof vector);
      visit(x, y, vector[0], vector[1]);
    }
  }
}

// The sort keys are selected digit by digit, most significant first.
struct Digit {
  int shift;
  int bits;
};
constexpr Digit digits[] = {{21, 11}, {10, 11}, {0, 10}};

// Counts of the sort keys of dx and dy by one digit, over the keys that agree with `prefixX`
// (`prefixY`) on all higher digits. Counted in row stripes on all cores.
struct KeyCounts {
  std::vector<std::uint64_t> x, y;
};

KeyCounts countDigit(const FlowField& flow, Digit digit, std::uint32_t prefixX, std::uint32_t prefixY,
                     const WorkPool& pool) {
  const std::size_t buckets = std::size_t(1) << digit.bits;
  const int above = digit.shift + digit.bits;
  const std::uint32_t mask = above >= 32 ? 0 : ~std::uint32_t(0) << above;
  const std::uint32_t digitMask = std::uint32_t(buckets - 1);
  // A stripe per 64k samples or so, at most 32: each stripe zeroes its own counts, which costs
  // more than counting a small field.
  const std::int64_t stripes =
      std::clamp<std::int64_t>(std::min(flow.height, flow.width * flow.height / 65536), 1, 32);
  std::vector<KeyCounts> parts(static_cast<std::size_t>(stripes));
  pool.parallelFor(stripes, 1, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t s = first; s < last; ++s) {
      KeyCounts& part = parts[std::size_t(s)];
      part.x.assign(buckets, 0);
      part.y.assign(buckets, 0);
      forEachVector(flow, flow.height * s / stripes, flow.height * (s + 1) / stripes,
                    [&](std::int64_t, std::int64_t, float dx, float dy) {
                      const std::uint32_t keyX = orderKey(dx);
                      const std::uint32_t keyY = orderKey(dy);
                      if ((keyX & mask) == prefixX) ++part.x[(keyX >> digit.shift) & digitMask];
                      if ((keyY & mask) == prefixY) ++part.y[(keyY >> digit.shift) & digitMask];
                    });
    }
  });
  KeyCounts total{std::vector<std::uint64_t>(buckets), std::vector<std::uint64_t>(buckets)};
  for (const KeyCounts& part : parts) {
    for (std::size_t b = 0; b < buckets; ++b) {
      total.x[b] += part.x[b];
      total.y[b] += part.y[b];
    }
  }
  return total;
}

// Where rank `rank` of one component falls in a radix histogram: the bucket and the number of
// samples in lower buckets.
struct Bucket {
  std::uint32_t index = 0;
  std::uint64_t below = 0;
};

Bucket findBucket(const std::vector<std::uint64_t>& counts, std::uint64_t rank) {
  std::uint64_t below = 0;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    if (rank < below + counts[b]) return {std::uint32_t(b), below};
    below += counts[b];
  }
  return {std::uint32_t(counts.size() - 1), below};
}

// A signed 64-bit value × a / b, truncating, without overflowing the product.
inline std::int64_t scaled(std::int64_t value, std::int64_t a, std::int64_t b) {
  return std::int64_t(static_cast<__int128>(value) * a / b);
}

struct Medians {
  float x = 0;
  float y = 0;
};

// The upper median is rank n div 2 of the ascending order. Its key is found digit by digit;
// what is left of the rank at the end is its position among the samples with that key.
Medians upperMedians(const FlowField& flow, const WorkPool& pool) {
  const std::int64_t n = flow.width * flow.height;
  std::uint32_t keyX = 0;
  std::uint32_t keyY = 0;
  auto rankX = std::uint64_t(n / 2);
  auto rankY = rankX;
  for (const Digit digit : digits) {
    const KeyCounts counts = countDigit(flow, digit, keyX, keyY, pool);
    const Bucket bucketX = findBucket(counts.x, rankX);
    const Bucket bucketY = findBucket(counts.y, rankY);
    keyX |= bucketX.index << digit.shift;
    keyY |= bucketY.index << digit.shift;
    rankX -= bucketX.below;
    rankY -= bucketY.below;
  }
  Medians medians{keyValue(keyX), keyValue(keyY)};

  // Zeros of either sign tie; a stable sort keeps them in visiting order, so the median is the
  // zero at that position among them.
  if (keyX == zeroKey || keyY == zeroKey) {
    std::uint64_t zerosToSkipX = rankX;
    std::uint64_t zerosToSkipY = rankY;
    bool foundX = keyX != zeroKey;
    bool foundY = keyY != zeroKey;
    // One component's zero at its position: `median` takes it once `zerosToSkip` are passed.
    const auto take = [](float value, std::uint64_t& zerosToSkip, bool& found, float& median) {
      if (found || value != 0.0f) return;
      if (zerosToSkip == 0) {
        median = value;
        found = true;
      } else {
        --zerosToSkip;
      }
    };
    forEachVector(flow, 0, flow.height, [&](std::int64_t, std::int64_t, float dx, float dy) {
      take(dx, zerosToSkipX, foundX, medians.x);
      take(dy, zerosToSkipY, foundY, medians.y);
    });
  }
  return medians;
}

}  // namespace

void frameWeight(const PlaneView<const std::byte>& frame, const PlaneView<float>& weight,
                 const WorkPool& pool) {
  const std::int64_t width = frame.width;
  const std::int64_t height = frame.height;
  const auto clearRow = [&](std::int64_t y) { std::fill(weight.row(y), weight.row(y) + width, 0.0f); };
  if (width < 3 || height < 3) {
    for (std::int64_t y = 0; y < height; ++y) clearRow(y);
    return;
  }
  const auto stride = std::size_t(width);
  clearRow(0);
  clearRow(height - 1);
  // Interior rows in stripes; each stripe rolls three luma rows of its own.
  pool.parallelFor(height - 2, 16, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> rows(3 * stride);
    float* above = rows.data();
    float* centre = above + stride;
    float* below = centre + stride;
    lumaRow(frame.row(begin), width, above);
    lumaRow(frame.row(begin + 1), width, centre);
    for (std::int64_t y = begin + 1; y <= end; ++y) {
      lumaRow(frame.row(y + 1), width, below);
      float* out = weight.row(y);
      out[0] = 0.0f;
      out[stride - 1] = 0.0f;
      for (std::size_t x = 1; x + 1 < stride; ++x) {
        const float horizontal = std::fabs(centre[x + 1] - centre[x - 1]);
        const float vertical = std::fabs(below[x] - above[x]);
        out[x] = horizontal + vertical;
      }
      std::swap(above, centre);
      std::swap(centre, below);
    }
  });
}

FlowMeasures flowMeasures(const FlowField& flow, const PlaneView<const float>& weight, const WorkPool& pool) {
  const std::int64_t width = weight.width;
  const std::int64_t height = weight.height;
  const std::int64_t n = flow.width * flow.height;
  const bool sameWidth = flow.width == width;
  std::vector<std::int64_t> columns(std::size_t(flow.width));
  for (std::int64_t x = 0; x < flow.width; ++x) {
    columns[std::size_t(x)] = std::min(scaled(x, width, flow.width), width - 1);
  }

  struct Sums {
    double weight = 0, magnitude = 0, weighted = 0;
  };
  // The magnitudes first, on all cores (a field too large for a second copy computes them
  // while summing); then the three sums in visiting order beside the rest, as their rounding
  // forbids splitting them, while the sort keys are counted on all cores.
  const auto rowLength = std::size_t(flow.width);
  const auto magnitudeOf = [&](std::int64_t y, std::size_t x) {
    float vector[2];
    std::memcpy(vector, flow.row(y) + 8 * x, sizeof vector);
    return std::sqrt(vector[0] * vector[0] + vector[1] * vector[1]);
  };
  std::unique_ptr<float[]> magnitudes(new (std::nothrow) float[std::size_t(n)]);
  const PlaneView<float> magnitudePlane = packedPlane(magnitudes.get(), flow.width, flow.height);
  if (magnitudes) {
    pool.parallelFor(flow.height, 8, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t y = begin; y < end; ++y) {
        float* out = magnitudePlane.row(y);
        for (std::size_t x = 0; x < rowLength; ++x) out[x] = magnitudeOf(y, x);
      }
    });
  }
  Sums sums;
  const auto sum = [&] {
    for (std::int64_t y = 0; y < flow.height; ++y) {
      const std::int64_t r = std::min(scaled(y, height, flow.height), height - 1);
      const float* weightRow = weight.row(r);
      const float* rowMagnitudes = magnitudes ? magnitudePlane.row(y) : nullptr;
      for (std::size_t x = 0; x < rowLength; ++x) {
        const double m = rowMagnitudes != nullptr ? rowMagnitudes[x] : magnitudeOf(y, x);
        const double v = weightRow[sameWidth ? x : std::size_t(columns[x])];
        sums.weighted += m * v;
        sums.weight += v;
        sums.magnitude += m;
      }
    }
  };
  Medians medians;
  pool.both(sum, [&] { medians = upperMedians(flow, pool); });

  FlowMeasures measures;
  measures.meanMagnitude =
      sums.weight > 0 ? sums.weighted / sums.weight : sums.magnitude / double(std::max<std::int64_t>(n, 1));
  measures.medianX = medians.x;
  measures.medianY = medians.y;
  return measures;
}

std::string motionLine(std::int64_t index, const FlowMeasures& measures, double right, double down) {
  constexpr const char* format = "m %" PRId64 " %.4f %.4f %.4f %.1f %.1f";
  const double values[] = {measures.meanMagnitude, double(measures.medianX), double(measures.medianY), right,
                           down};
  const int length =
      std::snprintf(nullptr, 0, format, index, values[0], values[1], values[2], values[3], values[4]);
  std::string line(std::size_t(std::max(length, 0)) + 1, '\0');
  std::snprintf(line.data(), line.size(), format, index, values[0], values[1], values[2], values[3],
                values[4]);
  line.pop_back();
  return line;
}

}  // namespace vantera
