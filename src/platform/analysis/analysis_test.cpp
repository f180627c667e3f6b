#include "platform/analysis/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace vantera {
namespace {

// A smooth texture given in closed form, so that shifted copies are exact: a sum of plane waves.
struct Texture {
  struct Wave {
    double fx, fy, phase, amplitude;
  };
  std::vector<Wave> waves;

  explicit Texture(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> frequency(-0.35, 0.35), phase(0, 6.283), amplitude(8, 22);
    for (int k = 0; k < 24; ++k)
      waves.push_back({frequency(random), frequency(random), phase(random), amplitude(random)});
  }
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
  for (std::int64_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint8_t*>(baseAddress(*buffer) + std::size_t(y) * buffer->bytesPerRow);
    for (std::int64_t x = 0; x < width; ++x) {
      const auto value = std::uint8_t(std::lround(grey(double(x), double(y))));
      row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = value;
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

PixelBufferRef shifted(const Texture& texture, std::int64_t width, std::int64_t height, double right,
                       double down) {
  return frameOf(width, height, [&](double x, double y) { return texture.at(x - right, y - down); });
}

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

float median(std::vector<float> values) {
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
  return values[values.size() / 2];
}

PairAnalysis analysed(const PixelBuffer& earlier, const PixelBuffer& later) {
  auto outcome = makeImageAnalysis()->analyse(earlier, later);
  EXPECT_TRUE(std::holds_alternative<PairAnalysis>(outcome));
  return std::move(std::get<PairAnalysis>(outcome));
}

struct ShiftCase {
  double right;
  double down;
};

class Registration : public testing::TestWithParam<ShiftCase> {};

TEST_P(Registration, FindsTheContentMotionToAFewHundredthsAndFlowAgrees) {
  const auto [right, down] = GetParam();
  const Texture texture(3);
  const auto earlier = shifted(texture, 160, 120, 0, 0);
  const auto later = shifted(texture, 160, 120, right, down);
  const PairAnalysis result = analysed(*earlier, *later);
  ASSERT_TRUE(result.translation);
  // -tx is the motion to the right, ty the motion downwards.
  EXPECT_NEAR(-result.translation->tx, right, 0.05);
  EXPECT_NEAR(result.translation->ty, down, 0.05);
  ASSERT_TRUE(result.flow);
  EXPECT_EQ(result.flow->format, pixelFormatTwoComponentFloat);
  EXPECT_EQ(result.flow->width, 160);
  EXPECT_EQ(result.flow->height, 120);
  EXPECT_NEAR(median(component(*result.flow, 0)), right, 0.15);
  EXPECT_NEAR(median(component(*result.flow, 1)), down, 0.15);
}

INSTANTIATE_TEST_SUITE_P(Shifts, Registration,
                         testing::Values(ShiftCase{0, 0}, ShiftCase{1.25, -0.5}, ShiftCase{-3.7, 2.2},
                                         ShiftCase{0.3, 0.1}, ShiftCase{11.4, -7.9}));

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

TEST_P(AnySize, GetsAFlowFieldOfTheFrameSize) {
  const auto [width, height] = GetParam();
  std::mt19937 random(unsigned(width * 7 + height));
  const auto noise = [&](double, double) { return double(random() % 256); };
  const auto earlier = frameOf(width, height, noise);
  const auto later = frameOf(width, height, noise);
  const PairAnalysis result = analysed(*earlier, *later);
  ASSERT_TRUE(result.flow);
  EXPECT_EQ(result.flow->width, width);
  EXPECT_EQ(result.flow->height, height);
  EXPECT_GE(result.flow->bytesPerRow, std::size_t(width) * 8);
  for (const float v : component(*result.flow, 0)) ASSERT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(Sizes, AnySize,
                         testing::Values(SizeCase{1, 1}, SizeCase{2, 2}, SizeCase{3, 3}, SizeCase{1, 40},
                                         SizeCase{40, 1}, SizeCase{7, 5}, SizeCase{8, 8}, SizeCase{63, 64},
                                         SizeCase{64, 64}, SizeCase{100, 16}, SizeCase{1000, 20},
                                         SizeCase{2000, 64}, SizeCase{64, 2000}, SizeCase{65, 97}));

TEST(Registration, SmallFramesGetTheTranslationAsTheirFlow) {
  const Texture texture(5);
  const auto earlier = shifted(texture, 40, 30, 0, 0);
  const auto later = shifted(texture, 40, 30, 1.5, -1.0);
  const PairAnalysis result = analysed(*earlier, *later);
  ASSERT_TRUE(result.translation);
  EXPECT_NEAR(-result.translation->tx, 1.5, 0.1);
  EXPECT_NEAR(result.translation->ty, -1.0, 0.1);
  EXPECT_FLOAT_EQ(median(component(*result.flow, 0)), float(-result.translation->tx));
  EXPECT_FLOAT_EQ(median(component(*result.flow, 1)), float(result.translation->ty));
}

}  // namespace
}  // namespace vantera
