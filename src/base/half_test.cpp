/*
 * Checks the scalar conversions first, over every half pattern and on chosen floats at the
 * rounding limits, and then uses them as the reference for the row functions.
 */
#include "base/half.h"

#include "base/case_name_testonly.h"

#include <gtest/gtest.h>
#include <bit>
#include <cmath>
#include <vector>

namespace vantera {
namespace {

TEST(Half, WideningRoundTripsEveryPattern) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float value = halfToFloat(std::uint16_t(h));
    // A NaN compares unequal to itself and narrowing sets its quiet bit, so the pattern may
    // change; only staying a NaN is required.
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(value))));
      continue;
    }
    EXPECT_EQ(floatToHalf(value), h) << h;
  }
}

struct NarrowCase {
  const char* name;
  float value;
  std::uint16_t half;
};
class HalfNarrowTest : public testing::TestWithParam<NarrowCase> {};
TEST_P(HalfNarrowTest, RoundsToNearestEven) { EXPECT_EQ(floatToHalf(GetParam().value), GetParam().half); }
// 65520 is halfway between 65504 and 65536; 0x7bff is odd, so the tie goes up to infinity. 1 +
// 1/2048 lies halfway between 0x3c00 and 0x3c01 and goes down to the even one, while 1 + 3/2048
// goes up to 0x3c02.
INSTANTIATE_TEST_SUITE_P(Values, HalfNarrowTest,
                         testing::Values(NarrowCase{"One", 1.0f, 0x3c00},
                                         NarrowCase{"MinusTwo", -2.0f, 0xc000},
                                         NarrowCase{"Largest", 65504.0f, 0x7bff},
                                         NarrowCase{"RoundsUpToInfinity", 65520.0f, 0x7c00},
                                         NarrowCase{"BelowTheSmallest", 1e-8f, 0x0000},
                                         NarrowCase{"Smallest", 5.96046448e-8f, 0x0001},
                                         NarrowCase{"TieToEven", 1.0f + 1.0f / 2048, 0x3c00},
                                         NarrowCase{"TieUp", 1.0f + 3.0f / 2048, 0x3c02},
                                         NarrowCase{"NegativeZero", -0.0f, 0x8000},
                                         NarrowCase{"Infinity", INFINITY, 0x7c00}),
                         caseName);

// The instruction-based row kernels must agree with the scalar reference on every size,
// including the tails that the vector loop leaves.
TEST(Half, RowKernelsMatchReference) {
  // Sizes around multiples of eight: 7 is all tail for an eight-wide loop, 8 has no tail, 33
  // leaves one value.
  for (std::size_t size : {1u, 2u, 7u, 8u, 15u, 16u, 31u, 33u, 1000u}) {
    std::vector<float> values(size);
    // The scale runs from 2^-20 to 2^19, so the longer rows hold subnormal results (-50 becomes
    // about -4.8e-5) as well as overflows to infinity.
    for (std::size_t i = 0; i < size; ++i) values[i] = std::ldexp(float(i) * 0.37f - 50.0f, int(i % 40) - 20);
    std::vector<std::uint16_t> halves(size);
    floatsToHalves(values.data(), halves.data(), size);
    std::vector<float> back(size);
    halvesToFloats(halves.data(), back.data(), size);
    for (std::size_t i = 0; i < size; ++i) {
      EXPECT_EQ(halves[i], floatToHalf(values[i])) << i;
      // Comparing bits also tells -0 from +0, which float equality would not.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(halfToFloat(halves[i])));
    }
  }
}

}  // namespace
}  // namespace vantera
