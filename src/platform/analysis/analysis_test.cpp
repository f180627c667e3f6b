/*
 * Checks the analysis service end to end on synthetic frames whose true motion is known, and the
 * registration's row sums on their own. A grey function of pixel coordinates is rendered into BGRA
 * buffers, the later frame sampling the same function at moved coordinates, and the resulting
 * translation and flow are compared with that movement. Most tests go through a helper that makes
 * a new service per call, so no prepared frame carries over; the refill test drives preparation
 * itself and depends on its order. Frame sizes are chosen to reach both flow paths, the dense one
 * and the one that fills the field with the translation. Random content is seeded, so each run
 * sees the same pixels.
 */
#include "platform/analysis/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <opencv2/core/utility.hpp>
#include <random>
#include <vector>

#include "base/work_pool_testonly.h"
#include "engine/registration_rows.h"

namespace vantera {
namespace {

// A smooth texture given in closed form, so that shifted copies are exact: a sum of plane waves.
struct Texture {
  // One plane wave: fx and fy are radians per pixel, amplitude is in grey levels.
  struct Wave {
    double fx, fy, phase, amplitude;
  };
  std::vector<Wave> waves;

  explicit Texture(unsigned seed) {
    std::mt19937 random(seed);
    // Frequencies stay within 0.35 radians per pixel, so along either axis a period is at least
    // about 18 pixels and the texture remains smooth when sampled at whole pixels.
    std::uniform_real_distribution<double> frequency(-0.35, 0.35), phase(0, 6.283), amplitude(8, 22);
    for (int k = 0; k < 24; ++k)
      waves.push_back({frequency(random), frequency(random), phase(random), amplitude(random)});
  }
  // The 24 waves can add up to more than the grey range, hence the clamp. It acts on the value at
  // the sampled point, so clipped areas move along with the content and shifted copies remain
  // exact.
  double at(double x, double y) const {
    double value = 128;
    for (const auto& w : waves) value += w.amplitude * std::sin(w.fx * x + w.fy * y + w.phase);
    return std::clamp(value, 0.0, 255.0);
  }
};

// A BGRA buffer whose content is `texture` moved right by `right` and down by `down` pixels.
PixelBufferRef frameOf(std::int64_t width, std::int64_t height,
                       const std::function<double(double, double)>& grey) {
  PixelBufferRef buffer = createPixelBuffer(width, height, pixelFormatBgra);
  // Calls `grey` once per pixel, row by row from the top left; generators that draw random numbers
  // rely on this for repeatable frames. The returned value must round to 0 to 255.
  for (std::int64_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint8_t*>(baseAddress(*buffer) + std::size_t(y) * buffer->bytesPerRow);
    for (std::int64_t x = 0; x < width; ++x) {
      const auto value = std::uint8_t(std::lround(grey(double(x), double(y))));
      // Equal colour channels make the grey conversion give this value back.
      row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = value;
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

PixelBufferRef shifted(const Texture& texture, std::int64_t width, std::int64_t height, double right,
                       double down) {
  // Moving content right means sampling further left: with `right` 1.25, the later frame shows at
  // x = 11.25 what the earlier one has at x = 10.
  return frameOf(width, height, [&](double x, double y) { return texture.at(x - right, y - down); });
}

// Unpacks one float of each flow vector, 0 for dx and 1 for dy, in row order. Rows are addressed
// through the stride because they may be padded.
std::vector<float> component(const PixelBuffer& flow, int which) {
  std::vector<float> values;
  for (std::int64_t y = 0; y < flow.height; ++y) {
    for (std::int64_t x = 0; x < flow.width; ++x) {
      float vector[2];
      std::memcpy(vector, baseAddress(flow) + std::size_t(y) * flow.bytesPerRow + 8 * std::size_t(x),
                  sizeof vector);
      values.push_back(vector[which]);
    }
  }
  return values;
}

// Takes a copy because nth_element reorders it. The list must not be empty; with an even count the
// upper of the two middle values is returned, index 2 of 4.
float median(std::vector<float> values) {
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// Runs the two-buffer overload, which prepares both frames and then analyses them. A failure is
// recorded with EXPECT because ASSERT cannot be used in a function that returns a value.
PairAnalysis analysed(const PixelBuffer& earlier, const PixelBuffer& later,
                      const WorkPool& pool = testPool()) {
  auto outcome = makeImageAnalysis(pool)->analyse(earlier, later);
  EXPECT_TRUE(outcome.ok());
  return std::move(outcome.value());
}

struct ShiftCase {
  double right;
  double down;
};

class Registration : public testing::TestWithParam<ShiftCase> {};

// At 160 × 120 the dense flow runs, and at full size, since one halving would leave 80 pixels,
// below the 240 it has to keep. Translation and flow are therefore two separate estimates of the
// same motion. The median keeps border pixels, whose content may have left the frame, from
// deciding the flow check, which also has the wider tolerance.
TEST_P(Registration, FindsTheContentMotionToAFewHundredthsAndFlowAgrees) {
  const auto [right, down] = GetParam();
  const Texture texture(3);
  const auto earlier = shifted(texture, 160, 120, 0, 0);
  const auto later = shifted(texture, 160, 120, right, down);
  const PairAnalysis result = analysed(*earlier, *later);
  ASSERT_TRUE(result.translation);
  EXPECT_NEAR(result.translation->right, right, 0.05);
  EXPECT_NEAR(result.translation->down, down, 0.05);
  ASSERT_TRUE(result.flow);
  EXPECT_EQ(result.flow->format, pixelFormatTwoComponentFloat);
  EXPECT_NEAR(median(component(*result.flow, 0)), right, 0.15);
  EXPECT_NEAR(median(component(*result.flow, 1)), down, 0.15);
}

// Covers no motion, fractions of a pixel, both signs on each axis and a shift of many pixels.
INSTANTIATE_TEST_SUITE_P(Shifts, Registration,
                         testing::Values(ShiftCase{0, 0}, ShiftCase{1.25, -0.5}, ShiftCase{-3.7, 2.2},
                                         ShiftCase{0.3, 0.1}, ShiftCase{11.4, -7.9}));

// 96 × 80 is too small for the dense flow, whose longer side must reach 128. Without a translation
// the field is filled with zeros at the full frame size.
TEST(Registration, FeaturelessFramesHaveNoneButStillAFlowField) {
  const auto flat = frameOf(96, 80, [](double, double) { return 90.0; });
  const PairAnalysis result = analysed(*flat, *flat);
  EXPECT_FALSE(result.translation);
  ASSERT_TRUE(result.flow);
  EXPECT_EQ(result.flow->width, 96);
  EXPECT_EQ(result.flow->height, 80);
}

struct SizeCase {
  std::int64_t width;
  std::int64_t height;
};

class AnySize : public testing::TestWithParam<SizeCase> {};

TEST_P(AnySize, GetsAFlowFieldCoveringTheFrameAtAFewHalvingsAtMost) {
  const auto [width, height] = GetParam();
  std::mt19937 random(unsigned(width * 7 + height));
  // The generator is captured by reference, so the second frame continues the random sequence and
  // is unrelated to the first. No motion is expected here, just a well-formed field.
  const auto noise = [&](double, double) { return double(random() % 256); };
  const auto earlier = frameOf(width, height, noise);
  const auto later = frameOf(width, height, noise);
  const PairAnalysis result = analysed(*earlier, *later);
  ASSERT_TRUE(result.flow);
  bool covers = false;
  // Both sides must match the same number of halvings, rounded as the service rounds them. For
  // 1921 × 1083 the scale is 3, as 1921 >> 3 is 240, and the field is 240 × 135.
  for (int halvings = 0; halvings <= 3; ++halvings) {
    covers = covers || (result.flow->width == std::lround(double(width) / (1 << halvings)) &&
                        result.flow->height == std::lround(double(height) / (1 << halvings)));
  }
  EXPECT_TRUE(covers) << result.flow->width << " x " << result.flow->height;
  EXPECT_GE(result.flow->bytesPerRow, std::size_t(result.flow->width) * 8);
  for (const float v : component(*result.flow, 0)) ASSERT_TRUE(std::isfinite(v));
}

// The sizes lie on both sides of the dense flow's limits: 64 × 64 fails on the longer side and
// 1000 × 20 on the shorter, while 2000 × 64 just qualifies and gives a field of 250 × 8.
INSTANTIATE_TEST_SUITE_P(Sizes, AnySize,
                         testing::Values(SizeCase{1, 1}, SizeCase{2, 2}, SizeCase{3, 3}, SizeCase{1, 40},
                                         SizeCase{40, 1}, SizeCase{7, 5}, SizeCase{8, 8}, SizeCase{63, 64},
                                         SizeCase{64, 64}, SizeCase{100, 16}, SizeCase{1000, 20},
                                         SizeCase{2000, 64}, SizeCase{64, 2000}, SizeCase{65, 97},
                                         SizeCase{1921, 1083}));

// 40 × 30 is below the 64-pixel minimum side, so the flow holds the translation at each pixel,
// narrowed to float. That is why the last two checks compare with the reported translation and not
// with the true shift.
TEST(Registration, SmallFramesGetTheTranslationAsTheirFlow) {
  const Texture texture(5);
  const auto earlier = shifted(texture, 40, 30, 0, 0);
  const auto later = shifted(texture, 40, 30, 1.5, -1.0);
  const PairAnalysis result = analysed(*earlier, *later);
  ASSERT_TRUE(result.translation);
  EXPECT_NEAR(result.translation->right, 1.5, 0.1);
  EXPECT_NEAR(result.translation->down, -1.0, 0.1);
  EXPECT_FLOAT_EQ(median(component(*result.flow, 0)), float(result.translation->right));
  EXPECT_FLOAT_EQ(median(component(*result.flow, 1)), float(result.translation->down));
}

// Contents on which a translation fit may not settle: it still ends, within the frame, and finds
// the shift where there is one.
struct ContentCase {
  const char* name;
  std::function<double(double, double)> grey;
  double right;
  double down;
  // False where the content does not determine a dependable translation; the test then requires a
  // successful call with a flow field and ignores the translation.
  bool hasShift;
};

class HardContent : public testing::TestWithParam<ContentCase> {};

TEST_P(HardContent, EndsWithTheShiftOrNone) {
  const auto& c = GetParam();
  const auto earlier = frameOf(320, 240, c.grey);
  const auto later = frameOf(320, 240, [&](double x, double y) { return c.grey(x - c.right, y - c.down); });
  const PairAnalysis result = analysed(*earlier, *later);
  ASSERT_TRUE(result.flow);
  if (!c.hasShift) return;
  ASSERT_TRUE(result.translation);
  EXPECT_NEAR(result.translation->right, c.right, 0.1);
  EXPECT_NEAR(result.translation->down, c.down, 0.1);
}

// Repeatable noise from the pixel position, 0 to 255 from the top eight bits of a wrapping 32-bit
// product. Coordinates are rounded to whole pixels, so an exact moved copy needs a whole-pixel
// shift such as (2, -1). The 64-bit products keep negative coordinates, which occur at the shifted
// border, well defined.
double hashNoise(double x, double y) {
  const auto h = std::uint32_t(std::int64_t(std::lround(x)) * 73856093) ^
                 std::uint32_t(std::int64_t(std::lround(y)) * 19349663);
  return double((h * 2654435761u) >> 24);
}

// Stripes and NearlyFlat vary along x alone and so say nothing about vertical motion. Checkerboard
// repeats every 16 pixels, so other shifts could match nearly as well, yet identical frames must
// give zero.
INSTANTIATE_TEST_SUITE_P(
    Contents, HardContent,
    testing::Values(
        ContentCase{"Stripes", [](double x, double) { return 128 + 100 * std::sin(x * 0.9); }, 0.4, 0, false},
        ContentCase{"Checkerboard",
                    [](double x, double y) {
                      return (int(std::floor(x / 8)) + int(std::floor(y / 8))) % 2 ? 200.0 : 40.0;
                    },
                    0, 0, true},
        ContentCase{"WhiteNoise", hashNoise, 2, -1, true},
        ContentCase{
            "Zoom",
            [](double x, double y) { return 128 + 90 * std::sin(std::hypot(x - 160, y - 120) * 0.3); }, 0, 0,
            false},
        ContentCase{"NearlyFlat", [](double x, double) { return 90 + (x > 160 ? 1 : 0); }, 0, 0, false}),
    [](const testing::TestParamInfo<ContentCase>& param) { return param.param.name; });

// 700 × 420 is reduced once for the flow, to 350 × 210, so the comparison also covers the resizing
// and the scaling of vectors back to full-frame pixels.
TEST(Analysis, ResultsAreTheSameBitsOnOneThreadAndOnAll) {
  const Texture texture(7);
  const auto earlier = shifted(texture, 700, 420, 0, 0);
  const auto later = shifted(texture, 700, 420, 2.3, -1.7);
  // The dense flow runs on OpenCV's own threads, the rest on the pool.
  const int threads = cv::getNumThreads();
  // OpenCV's thread count is a process-wide setting, so it is put back before the second run,
  // which would otherwise be single-threaded too.
  cv::setNumThreads(1);
  const WorkPool one(1);
  const PairAnalysis single = analysed(*earlier, *later, one);
  cv::setNumThreads(threads);
  const PairAnalysis all = analysed(*earlier, *later);
  ASSERT_TRUE(single.translation && all.translation);
  // Comparing bit patterns is stricter than ==, which would accept 0.0 against -0.0.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(single.translation->right),
            std::bit_cast<std::uint64_t>(all.translation->right));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(single.translation->down),
            std::bit_cast<std::uint64_t>(all.translation->down));
  ASSERT_TRUE(single.flow && all.flow);
  ASSERT_EQ(single.flow->width, all.flow->width);
  ASSERT_EQ(single.flow->height, all.flow->height);
  for (std::int64_t y = 0; y < all.flow->height; ++y) {
    // Compares the 8 bytes of each pixel and leaves out any padding at the row's end, whose
    // content carries no result.
    ASSERT_EQ(std::memcmp(baseAddress(*single.flow) + std::size_t(y) * single.flow->bytesPerRow,
                          baseAddress(*all.flow) + std::size_t(y) * all.flow->bytesPerRow,
                          std::size_t(all.flow->width) * 8),
              0)
        << "row " << y;
  }
}

TEST(Analysis, APreparedFrameIsRefilledByTheNextFrame) {
  const Texture texture(9);
  const auto analysis = makeImageAnalysis(testPool());
  const auto a = shifted(texture, 200, 150, 0, 0);
  const auto b = shifted(texture, 200, 150, 1.5, 0.5);
  const auto c = shifted(texture, 200, 150, -2.0, 1.0);
  std::unique_ptr<AnalysisFrame> first, second;
  // A Status holds a value on failure, so false means success.
  ASSERT_FALSE(analysis->prepare(*a, first));
  ASSERT_FALSE(analysis->prepare(*b, second));
  // Refills the frame that held `a`. Motion from `b` to `c` is (-2.0 - 1.5, 1.0 - 0.5) = (-3.5,
  // 0.5); leftover content of `a` would give (-1.5, -0.5) instead.
  ASSERT_FALSE(analysis->prepare(*c, first));
  auto outcome = analysis->analyse(*second, *first);
  ASSERT_TRUE(outcome.ok());
  const auto& result = outcome.value();
  ASSERT_TRUE(result.translation);
  EXPECT_NEAR(result.translation->right, -3.5, 0.05);
  EXPECT_NEAR(result.translation->down, 0.5, 0.05);
}

// `fx` and `fy` are the fractional sample offsets, 0 to 1, from which the four interpolation
// weights per axis are made.
struct RowCase {
  const char* name;
  int width;
  double fx;
  double fy;
};

class RegistrationRows : public testing::TestWithParam<RowCase> {};

TEST_P(RegistrationRows, LanesAgreeWithThePlainSums) {
  const auto& c = GetParam();
  std::mt19937 random(unsigned(c.width));
  // Three rows serve as the fixed neighbourhood and four as interpolation taps. Each is 8 bytes
  // longer than the width, so reads up to 7 bytes past index x1 stay inside the vectors.
  std::vector<std::vector<std::uint8_t>> rows(7, std::vector<std::uint8_t>(std::size_t(c.width + 8)));
  for (auto& row : rows)
    for (auto& v : row) v = std::uint8_t(random() % 256);
  RegistrationRow row;
  row.above = rows[0].data();
  row.centre = rows[1].data();
  row.below = rows[2].data();
  row.taps = {rows[3].data(), rows[4].data(), rows[5].data(), rows[6].data()};
  row.tapStart = 1;
  row.x0 = 1;
  row.x1 = c.width;
  // Cubic convolution weights for taps at distances 1 + f, f, 1 - f and 2 - f; `near` covers
  // distances up to 1, `far` those from 1 to 2. For f = 0.5 they are -0.0625, 0.5625, 0.5625,
  // -0.0625, and for f = 0 they are 0, 1, 0, 0.
  const auto weights = [](double f) {
    const double a = -0.5;
    const auto near = [&](double d) { return ((a + 2) * d - (a + 3)) * d * d + 1; };
    const auto far = [&](double d) { return ((a * d - 5 * a) * d + 8 * a) * d - 4 * a; };
    return std::array<float, 4>{float(far(1 + f)), float(near(f)), float(near(1 - f)), float(far(2 - f))};
  };
  row.wx = weights(c.fx);
  row.wy = weights(c.fy);
  std::vector<float> scratch;
  const RegistrationSums got = registrationRowSums(row, scratch);
  const RegistrationSums want = registrationRowSumsReference(row);
  // Allows 6.4e-4 × (1 + |b|): relative for large sums, absolute near zero. Sums taken in a
  // different order round differently, so exact equality is asked of the count alone.
  const auto close = [](double a, double b) { return std::abs(a - b) <= 1e-5 * (1 + std::abs(b)) * 64; };
  EXPECT_TRUE(close(got.xx, want.xx)) << got.xx << " vs " << want.xx;
  EXPECT_TRUE(close(got.xy, want.xy)) << got.xy << " vs " << want.xy;
  EXPECT_TRUE(close(got.yy, want.yy)) << got.yy << " vs " << want.yy;
  EXPECT_TRUE(close(got.bx, want.bx)) << got.bx << " vs " << want.bx;
  EXPECT_TRUE(close(got.by, want.by)) << got.by << " vs " << want.by;
  EXPECT_TRUE(close(got.cost, want.cost)) << got.cost << " vs " << want.cost;
  EXPECT_EQ(got.count, want.count);
}

// x1 - x0 comes to 0, 2, 3, 6 and 1915, which covers an empty span, very short ones and a long one
// that no even lane count divides.
INSTANTIATE_TEST_SUITE_P(Rows, RegistrationRows,
                         testing::Values(RowCase{"One", 1, 0.5, 0.5}, RowCase{"Three", 3, 0.25, 0.0},
                                         RowCase{"Four", 4, 0.0, 0.75}, RowCase{"Seven", 7, 0.1, 0.9},
                                         RowCase{"FullHd", 1916, 0.33, 0.61}),
                         [](const testing::TestParamInfo<RowCase>& param) { return param.param.name; });

}  // namespace
}  // namespace vantera
