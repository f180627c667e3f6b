// The sliding-window ranges against a direct minimum and maximum over each window, for windows
// narrower and wider than the values, several at once, elements of one and of several lanes, and
// an output in its own input's place.
#include "engine/window_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/case_name_testonly.h"
#include "base/cpu_testonly.h"

namespace vantera {
namespace {

struct RangeCase {
  std::string name;
  std::size_t count = 0;
  std::size_t lanes = 0;
  std::vector<std::size_t> radii;
};

std::ostream& operator<<(std::ostream& out, const RangeCase& c) { return out << c.name; }

std::vector<float> randomValues(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  // Few distinct values, so that windows often hold their extremes more than once.
  std::uniform_int_distribution<int> level(-6, 6);
  std::vector<float> values(size);
  for (float& v : values) v = 0.5f * float(level(random));
  return values;
}

// Element i's window cut at both ends, counted directly.
void directRanges(const std::vector<float>& values, std::size_t count, std::size_t lanes, std::size_t radius,
                  std::vector<float>& lows, std::vector<float>& highs) {
  lows.assign(count * lanes, 0.0f);
  highs.assign(count * lanes, 0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t first = i > radius ? i - radius : 0;
    const std::size_t last = std::min(count - 1, i + radius);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      float low = values[i * lanes + lane];
      float high = low;
      for (std::size_t j = first; j <= last; ++j) {
        low = std::min(low, values[j * lanes + lane]);
        high = std::max(high, values[j * lanes + lane]);
      }
      lows[i * lanes + lane] = low;
      highs[i * lanes + lane] = high;
    }
  }
}

class WindowRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(WindowRanges, MatchTheDirectRangeOfEveryWindow) {
  const RangeCase& c = GetParam();
  const std::vector<float> values = randomValues(c.count * c.lanes, unsigned(c.count * 31 + c.lanes));
  std::vector<std::vector<float>> lows(c.radii.size(), std::vector<float>(c.count * c.lanes, -99.0f));
  std::vector<std::vector<float>> highs(c.radii.size(), std::vector<float>(c.count * c.lanes, 99.0f));
  std::vector<WindowOutput> windows;
  for (std::size_t k = 0; k < c.radii.size(); ++k)
    windows.push_back({c.radii[k], lows[k].data(), highs[k].data()});
  // By every form the processor runs.
  for (const InstructionSet set : allInstructionSets) {
    if (set > processorInstructionSet()) continue;
    const KernelLimit limit(set);
    for (std::size_t k = 0; k < c.radii.size(); ++k) {
      std::fill(lows[k].begin(), lows[k].end(), -99.0f);
      std::fill(highs[k].begin(), highs[k].end(), 99.0f);
    }
    // Working memory left over from other work, of other sizes, as a caller going row by row hands it.
    std::vector<float> scratchLows(3 * c.count * c.lanes + 5, -1e9f);
    std::vector<float> scratchHighs(1, 1e9f);
    clampedWindowRanges(values.data(), c.count, c.lanes, windows, scratchLows, scratchHighs);
    for (std::size_t k = 0; k < c.radii.size(); ++k) {
      std::vector<float> expectedLows;
      std::vector<float> expectedHighs;
      directRanges(values, c.count, c.lanes, c.radii[k], expectedLows, expectedHighs);
      EXPECT_EQ(lows[k], expectedLows) << "radius " << c.radii[k] << ", kernels up to " << int(set);
      EXPECT_EQ(highs[k], expectedHighs) << "radius " << c.radii[k] << ", kernels up to " << int(set);
    }
  }
}

// One window written over the front of its own input, as the ranges down columns are, by every
// form the processor runs.
TEST_P(WindowRanges, OneWindowInItsOwnPlace) {
  const RangeCase& c = GetParam();
  const std::vector<float> values = randomValues(c.count * c.lanes, unsigned(c.count * 7 + c.lanes));
  for (const InstructionSet set : allInstructionSets) {
    if (set > processorInstructionSet()) continue;
    const KernelLimit limit(set);
    for (const std::size_t radius : c.radii) {
      std::vector<float> lows((c.count + 2 * radius) * c.lanes);
      for (std::size_t i = 0; i < c.count + 2 * radius; ++i) {
        const std::size_t from = std::min(c.count - 1, i < radius ? 0 : i - radius);
        std::copy_n(values.begin() + std::ptrdiff_t(from * c.lanes), c.lanes,
                    lows.begin() + std::ptrdiff_t(i * c.lanes));
      }
      std::vector<float> highs = lows;
      const WindowOutput window{radius, lows.data(), highs.data()};
      windowRanges(lows.data(), highs.data(), c.count + 2 * radius, c.lanes, radius, {&window, 1});
      lows.resize(c.count * c.lanes);
      highs.resize(c.count * c.lanes);
      std::vector<float> expectedLows;
      std::vector<float> expectedHighs;
      directRanges(values, c.count, c.lanes, radius, expectedLows, expectedHighs);
      EXPECT_EQ(lows, expectedLows) << "radius " << radius << ", kernels up to " << int(set);
      EXPECT_EQ(highs, expectedHighs) << "radius " << radius << ", kernels up to " << int(set);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowRanges,
    testing::Values(RangeCase{"oneValue", 1, 2, {0, 1, 5}}, RangeCase{"twoValues", 2, 1, {1, 3}},
                    RangeCase{"radiusBeyondTheValues", 5, 2, {7, 8, 20}},
                    RangeCase{"everyWidthUpToSeventeen", 40, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
                    RangeCase{"nearAndWideOnPixelPairs", 97, 2, {2, 8}}, RangeCase{"wideOnly", 64, 2, {8}},
                    RangeCase{"nearWiderThanWide", 33, 2, {9, 3}},
                    RangeCase{"rowsAsElements", 29, 30, {2, 8}}, RangeCase{"oddLanes", 50, 3, {5, 11}}),
    caseName);

}  // namespace
}  // namespace vantera
