/*
 * Checks the weight map, the flow measures and the motion line against plain scalar recomputations
 * and hand-worked values. Frames and flow fields are built in memory, passed through the tested
 * functions with the shared test pool, and the results are compared with the reference functions
 * here or with literals. Where the reference functions are used, floats are compared by their
 * bits, so the references must keep the tested code's float widths and order of operations. A
 * change of rounding order on either side therefore fails a test even when the values look equal.
 */
#include "motion/measures.h"
#include "base/work_pool_testonly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace vantera {
namespace {

// A packed BGRA frame built pixel by pixel.
std::vector<std::byte> bgraFrame(std::int64_t width, std::int64_t height,
                                 const std::function<std::array<int, 3>(std::int64_t, std::int64_t)>& bgr) {
  std::vector<std::byte> frame(std::size_t(width * height * 4));
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      const auto [b, g, r] = bgr(x, y);
      std::byte* pixel = frame.data() + 4 * (y * width + x);
      pixel[0] = std::byte(b);
      pixel[1] = std::byte(g);
      pixel[2] = std::byte(r);
      // Neither luma computation uses the fourth byte: `luma` reads bytes 0 to 2 and `lumaRow`
      // masks it off after its shift by 16.
      pixel[3] = std::byte(0x5A);
    }
  }
  return frame;
}

// The map starts at -1, which no weight can be since a weight is a sum of absolute values, so a
// pixel that `frameWeight` leaves unwritten shows up in the comparison.
std::vector<float> weightsOf(const std::vector<std::byte>& frame, std::int64_t width, std::int64_t height) {
  std::vector<float> weight(std::size_t(width * height), -1.0f);
  frameWeight(packedPlane(frame.data(), width, height, 4), packedPlane(weight.data(), width, height),
              testPool());
  return weight;
}

// The weight map written out plainly: a luma array, then the interior.
std::vector<float> referenceWeights(const std::vector<std::byte>& frame, std::int64_t width,
                                    std::int64_t height) {
  std::vector<float> luma(std::size_t(width * height));
  for (std::size_t j = 0; j < luma.size(); ++j) {
    const float b = float(std::uint8_t(frame[4 * j]));
    const float g = float(std::uint8_t(frame[4 * j + 1]));
    const float r = float(std::uint8_t(frame[4 * j + 2]));
    // Blue and green are added before red, as in `luma`. Float addition is not associative, so
    // another grouping could differ in the last bit.
    const float blueGreen = b * 0.114f + g * 0.587f;
    const float red = r * 0.299f;
    luma[j] = blueGreen + red;
  }
  // The zeros stand for the border. With a width or height below 3 the loops find no interior
  // pixel and the whole map stays 0, matching the early return of `frameWeight`.
  std::vector<float> weight(luma.size(), 0.0f);
  for (std::int64_t y = 1; y + 1 < height; ++y) {
    for (std::int64_t x = 1; x + 1 < width; ++x) {
      const auto k = std::size_t(y * width + x);
      const float horizontal = std::fabs(luma[k + 1] - luma[k - 1]);
      const float vertical = std::fabs(luma[k + std::size_t(width)] - luma[k - std::size_t(width)]);
      weight[k] = horizontal + vertical;
    }
  }
  return weight;
}

// A flow field with padded rows, filled from a list of (dx, dy) in visiting order.
struct OwnedFlow {
  std::int64_t width;
  std::int64_t height;
  std::vector<std::byte> memory;
  std::size_t bytesPerRow;

  // Each row carries 24 bytes of padding, so code that took the rows as packed would read wrong
  // vectors. With w = 2 the stride is 40, and sample 3 goes to row 1, column 1, at byte 40 + 8 =
  // 48. The memory is sized in the body because `bytesPerRow` is declared after it and so is
  // initialised later.
  OwnedFlow(std::int64_t w, std::int64_t h, const std::vector<std::pair<float, float>>& vectors)
      : width(w), height(h), bytesPerRow(std::size_t(w) * 8 + 24) {
    memory.resize(bytesPerRow * std::size_t(h), std::byte{0xEE});
    for (std::size_t j = 0; j < vectors.size(); ++j) {
      const float pair[2] = {vectors[j].first, vectors[j].second};
      std::memcpy(memory.data() + (j / std::size_t(w)) * bytesPerRow + (j % std::size_t(w)) * 8, pair, 8);
    }
  }
  // The view borrows `memory`, so the `OwnedFlow` must outlive it.
  FlowField view() const { return {memory.data(), width, height, bytesPerRow}; }
};

// The measures written out plainly: lists, stable sorts, sums in visiting order.
FlowMeasures referenceMeasures(const OwnedFlow& flow, const std::vector<float>& weight, std::int64_t width,
                               std::int64_t height) {
  double sw = 0, sm = 0, smw = 0;
  std::vector<float> xs, ys;
  for (std::int64_t y = 0; y < flow.height; ++y) {
    for (std::int64_t x = 0; x < flow.width; ++x) {
      // Truncating division picks the weight for each flow pixel. A 3 × 5 field on a 5 × 3 frame
      // takes columns 0, 1, 3 and rows 0, 0, 1, 1, 2.
      const std::int64_t r = std::min(y * height / flow.height, height - 1);
      const std::int64_t c = std::min(x * width / flow.width, width - 1);
      const float v = weight[std::size_t(r * width + c)];
      float pair[2];
      std::memcpy(pair, flow.memory.data() + std::size_t(y) * flow.bytesPerRow + std::size_t(x) * 8, 8);
      xs.push_back(pair[0]);
      ys.push_back(pair[1]);
      // The magnitude is computed in 32-bit float and widened only for the sums, as in
      // `flowMeasures`; squaring in double would change the last bits.
      const float xx = pair[0] * pair[0];
      const float yy = pair[1] * pair[1];
      const float m = std::sqrt(xx + yy);
      smw += double(m) * double(v);
      sw += double(v);
      sm += double(m);
    }
  }
  // 0 and -0 compare equal, so the stable sort leaves them in visiting order. Not-a-number breaks
  // the ordering that the sort requires, so fields holding one must not be passed here.
  std::stable_sort(xs.begin(), xs.end());
  std::stable_sort(ys.begin(), ys.end());
  const std::size_t n = xs.size();
  return {sw > 0 ? smw / sw : sm / double(std::max<std::size_t>(n, 1)), xs[n / 2], ys[n / 2]};
}

// Plain equality would accept 0 for -0, and the sign of a zero median is part of the result.
void expectSameBits(const FlowMeasures& got, const FlowMeasures& want) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.meanMagnitude), std::bit_cast<std::uint64_t>(want.meanMagnitude))
      << got.meanMagnitude << " vs " << want.meanMagnitude;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got.medianX), std::bit_cast<std::uint32_t>(want.medianX))
      << got.medianX << " vs " << want.medianX;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got.medianY), std::bit_cast<std::uint32_t>(want.medianY))
      << got.medianY << " vs " << want.medianY;
}

// Only index 4, pixel (1, 1), has neighbours on all four sides. Its horizontal luma difference is
// 80 × 0.114 + 50 × 0.299 = 24.07 and its vertical one 2 × 0.114 + 140 × 0.587 + 50 × 0.299 =
// 97.358, about 121.43 together.
TEST(FrameWeight, ThreeByThreeWeighsOnlyTheCentre) {
  const auto frame = bgraFrame(3, 3, [](std::int64_t x, std::int64_t y) {
    return std::array<int, 3>{int(x * 40 + y), int(y * 70), int(x * y * 25)};
  });
  const auto weight = weightsOf(frame, 3, 3);
  const auto reference = referenceWeights(frame, 3, 3);
  for (std::size_t k = 0; k < 9; ++k) {
    if (k == 4) {
      EXPECT_GT(weight[k], 0.0f);
    } else {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(weight[k]), 0u) << k;
    }
    EXPECT_EQ(std::bit_cast<std::uint32_t>(weight[k]), std::bit_cast<std::uint32_t>(reference[k])) << k;
  }
}

struct SizeCase {
  std::int64_t width;
  std::int64_t height;
};

class FrameWeightSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(FrameWeightSizes, MatchesThePlainComputationBitForBit) {
  const auto [width, height] = GetParam();
  // Seeding from the size gives each case its own content, repeated on every run.
  std::mt19937 random(unsigned(width * 131 + height));
  const auto frame = bgraFrame(width, height, [&](std::int64_t, std::int64_t) {
    return std::array<int, 3>{int(random() % 256), int(random() % 256), int(random() % 256)};
  });
  const auto weight = weightsOf(frame, width, height);
  const auto reference = referenceWeights(frame, width, height);
  ASSERT_EQ(weight.size(), reference.size());
  for (std::size_t k = 0; k < weight.size(); ++k) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(weight[k]), std::bit_cast<std::uint32_t>(reference[k])) << k;
  }
}

// Sizes with a side below 3 take the all-zero path. Widths 3, 9, 17 and 333 are not multiples of
// four, so `lumaRow` finishes them with its scalar loop, while 4 and 64 are done wholly four at a
// time.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameWeightSizes,
                         testing::Values(SizeCase{1, 1}, SizeCase{2, 2}, SizeCase{2, 9}, SizeCase{9, 2},
                                         SizeCase{1, 7}, SizeCase{3, 3}, SizeCase{4, 3}, SizeCase{17, 5},
                                         SizeCase{64, 48}, SizeCase{333, 101}));

TEST(FrameWeight, ConstantFrameWeighsNothing) {
  const auto frame = bgraFrame(16, 9, [](std::int64_t, std::int64_t) {
    return std::array<int, 3>{200, 13, 77};
  });
  for (const float w : weightsOf(frame, 16, 9)) EXPECT_EQ(std::bit_cast<std::uint32_t>(w), 0u);
}

// All weights are 0, so the weighted mean has no divisor and the plain mean is used: magnitudes 5,
// 1, 10 and 0 give 4.
TEST(FlowMeasures, ConstantFrameGivesThePlainMeanOfMagnitudes) {
  const std::vector<float> weight(4, 0.0f);
  const OwnedFlow flow(2, 2, {{3, 4}, {0, 1}, {-6, 8}, {0, 0}});
  const FlowMeasures got = flowMeasures(flow.view(), packedPlane(weight.data(), 2, 2), testPool());
  EXPECT_DOUBLE_EQ(got.meanMagnitude, (5.0 + 1.0 + 10.0 + 0.0) / 4);
}

// The two vectors of length 100 have weight 0 and drop out, leaving 16 / 4 = 4.
TEST(FlowMeasures, WeightsFavourTheWeightedPixels) {
  const std::vector<float> weight = {0, 3, 1, 0};
  const OwnedFlow flow(2, 2, {{100, 0}, {3, 4}, {0, 1}, {100, 0}});
  EXPECT_DOUBLE_EQ(flowMeasures(flow.view(), packedPlane(weight.data(), 2, 2), testPool()).meanMagnitude,
                   (5.0 * 3 + 1.0 * 1) / 4);
}

TEST(FlowMeasures, HalfSizeFieldTakesWeightsOfEvenPixels) {
  // Frame 4 × 4; only pixel (2, 2) weighs, so only flow pixel (1, 1) counts.
  std::vector<float> weight(16, 0.0f);
  weight[2 * 4 + 2] = 2.0f;
  // A 2-wide field maps onto frame columns and rows 0 and 2 (1 × 4 / 2 = 2), so this large weight
  // must not be picked up. If it were, the mean would move away from 7.
  weight[1 * 4 + 1] = 50.0f;
  const OwnedFlow flow(2, 2, {{1, 0}, {2, 0}, {4, 0}, {0, 7}});
  EXPECT_DOUBLE_EQ(flowMeasures(flow.view(), packedPlane(weight.data(), 4, 4), testPool()).meanMagnitude,
                   7.0);
}

struct MedianCase {
  std::vector<float> samples;
  float median;
};

class UpperMedian : public testing::TestWithParam<MedianCase> {};

TEST_P(UpperMedian, IsTheStableSortsMiddleOrUpperMiddle) {
  const auto& [samples, median] = GetParam();
  std::vector<std::pair<float, float>> vectors;
  // dy holds the negated samples, so its order is reversed and its zeros change sign. For -1, 0,
  // 2, 5 the median of dx is 2 and that of dy is -0.
  for (const float s : samples) vectors.emplace_back(s, -s);
  const auto width = std::int64_t(samples.size());
  const OwnedFlow flow(width, 1, vectors);
  const std::vector<float> weight(samples.size(), 1.0f);
  const FlowMeasures got = flowMeasures(flow.view(), packedPlane(weight.data(), width, 1), testPool());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got.medianX), std::bit_cast<std::uint32_t>(median));
  expectSameBits(got, referenceMeasures(flow, weight, width, 1));
}

// Several cases turn on which zero is taken. In 0, -0, -0, 9, -9 the rank is 5 / 2 = 2; one sample
// lies below the zeros, so one zero is skipped and the second, -0, is the median. The 1e-45 case
// puts the smallest subnormals on either side of zero, which must not be counted as zeros.
INSTANTIATE_TEST_SUITE_P(
    Samples, UpperMedian,
    testing::Values(MedianCase{{-1, 0, 2, 5}, 2}, MedianCase{{5, -1, 2}, 2}, MedianCase{{7}, 7},
                    MedianCase{{0.0f, -0.0f, 1}, -0.0f}, MedianCase{{-0.0f, 0.0f, 1}, 0.0f},
                    MedianCase{{-0.0f, -3, 0.0f, 0.0f}, 0.0f}, MedianCase{{0.0f, -0.0f, -0.0f, 9, -9}, -0.0f},
                    MedianCase{{1e-45f, -1e-45f, 0.0f}, 0.0f}, MedianCase{{-INFINITY, INFINITY, 2}, 2},
                    MedianCase{{3, 3, 3, -1e30f, 1e30f, 3}, 3}));

TEST(FlowMeasures, MatchesThePlainComputationOnRandomFields) {
  std::mt19937 random(7);
  const std::int64_t frames[][2] = {{9, 7}, {16, 16}, {5, 3}, {1, 1}, {40, 2}};
  const std::int64_t fields[][2] = {{9, 7}, {8, 8}, {3, 5}, {1, 1}, {13, 1}};
  for (std::size_t t = 0; t < std::size(frames); ++t) {
    const std::int64_t width = frames[t][0], height = frames[t][1];
    const std::int64_t w = fields[t][0], h = fields[t][1];
    std::vector<float> weight(std::size_t(width * height));
    for (auto& v : weight) v = (random() % 3 == 0) ? 0.0f : float(random() % 1000) / 7.0f;
    std::vector<std::pair<float, float>> vectors;
    // A small palette forces ties, including zeros of both signs, and adds a subnormal.
    const float palette[] = {0.0f, -0.0f, 1.5f, -2.25f, 1e-40f, 3.0f};
    for (std::int64_t j = 0; j < w * h; ++j) {
      const bool fromPalette = random() % 2 == 0;
      const float dx = fromPalette ? palette[random() % 6] : float(int(random() % 2001) - 1000) / 64.0f;
      // Dividing by 33 gives values that are mostly inexact in binary, so the sums round and their
      // order matters.
      const float dy = fromPalette ? palette[random() % 6] : float(int(random() % 2001) - 1000) / 33.0f;
      vectors.emplace_back(dx, dy);
    }
    const OwnedFlow flow(w, h, vectors);
    SCOPED_TRACE(t);
    expectSameBits(flowMeasures(flow.view(), packedPlane(weight.data(), width, height), testPool()),
                   referenceMeasures(flow, weight, width, height));
  }
}

// Two of three values in each component are not-a-number and sort last, so rank 1 is one of them.
// The reference is not used, as its sort cannot order such values.
TEST(FlowMeasures, NotANumberNeverCrashes) {
  const OwnedFlow flow(3, 1, {{NAN, NAN}, {NAN, 1}, {2, NAN}});
  const std::vector<float> weight(3, 1.0f);
  const FlowMeasures got = flowMeasures(flow.view(), packedPlane(weight.data(), 3, 1), testPool());
  EXPECT_TRUE(std::isnan(got.medianX));
  EXPECT_TRUE(std::isnan(got.medianY));
}

struct LineCase {
  std::int64_t index;
  FlowMeasures measures;
  double right;
  double down;
  const char* line;
};

class MotionLine : public testing::TestWithParam<LineCase> {};

TEST_P(MotionLine, FormatsTheSixFields) {
  const auto& c = GetParam();
  EXPECT_EQ(motionLine(c.index, c.measures, c.right, c.down), c.line);
}

// The first case is the line `motion` prints for a still pair without a registration, where the
// motion to the right is -0.0. 1.25 and -0.75 are exact in binary and so true ties, which go to
// the even digit: 1.2 and -0.8. Negative values that round to nothing keep their sign, and the
// last index needs more than 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Lines, MotionLine,
    testing::Values(LineCase{1, {0, 0, 0}, -0.0, 0, "m 1 0.0000 0.0000 0.0000 -0.0 0.0"},
                    LineCase{7, {1.23456, -0.5f, 2.25f}, -3, -2, "m 7 1.2346 -0.5000 2.2500 -3.0 -2.0"},
                    LineCase{12,
                             {
                                 0,
                                 -0.0f,
                                 0,
                             },
                             1.25,
                             0.04,
                             "m 12 0.0000 -0.0000 0.0000 1.2 0.0"},
                    LineCase{9000000000LL,
                             {1e6, 1e-5f, -1e-5f},
                             -0.75,
                             -0.06,
                             "m 9000000000 1000000.0000 0.0000 -0.0000 -0.8 -0.1"}));

}  // namespace
}  // namespace vantera
