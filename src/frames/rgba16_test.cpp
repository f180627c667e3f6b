/*
 * Pins the sample conversion to worked values, then holds the faster paths to the slower ones: the
 * table row against the scalar reference, and the in-place frame against the copied one. Buffers
 * with padded rows show that the stride is respected and that padding never reaches the output. A
 * buffer without memory must fail in both frame functions.
 */
#include "frames/rgba16.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/half.h"
#include "base/work_pool_testonly.h"

namespace vantera {
namespace {

TEST(Encode, WorkedValues) {
  // In single precision the curve ends one step below 1; times 65535 that still rounds to 65535,
  // so white stays full scale.
  EXPECT_EQ(encode(1.0f), std::nextafter(1.0f, 0.0f));
  EXPECT_EQ(colourSample(1.0f), 65535);
  EXPECT_EQ(encode(0.0031308f), 0.040449936f);
  // 0.040449936 times 65535 is about 2650.89, which rounds up to 2651.
  EXPECT_EQ(colourSample(0.0031308f), 2651);
  // The next value above takes the power branch.
  const float above = std::nextafter(0.0031308f, 1.0f);
  EXPECT_EQ(encode(above), std::pow(above, 0.4166666666666667f) * 1.055f + -0.055f);
}

struct SampleCase {
  const char* name;
  float value;
  std::uint16_t colour;
  std::uint16_t alpha;
};
class SampleTest : public testing::TestWithParam<SampleCase> {};
TEST_P(SampleTest, ClampsAndRounds) {
  EXPECT_EQ(colourSample(GetParam().value), GetParam().colour);
  EXPECT_EQ(alphaSample(GetParam().value), GetParam().alpha);
}
constexpr float inf = std::numeric_limits<float>::infinity();
// Colour and alpha differ only at 0.5: the sRGB curve lifts colour to about 0.7354, giving 48192,
// while linear alpha is 32767.5 and rounds away from zero to 32768.
INSTANTIATE_TEST_SUITE_P(
    Values, SampleTest,
    testing::Values(SampleCase{"zero", 0.0f, 0, 0}, SampleCase{"negativeZero", -0.0f, 0, 0},
                    SampleCase{"negative", -0.25f, 0, 0}, SampleCase{"negativeInfinity", -inf, 0, 0},
                    SampleCase{"one", 1.0f, 65535, 65535}, SampleCase{"above", 1.5f, 65535, 65535},
                    SampleCase{"infinity", inf, 65535, 65535}, SampleCase{"half", 0.5f, 48192, 32768},
                    SampleCase{"nan", std::numeric_limits<float>::quiet_NaN(), 0, 0}),
    [](const auto& testCase) { return testCase.param.name; });

// The table-driven row conversion must give the reference's bytes for every half pattern.
TEST(Raw, RowMatchesReferenceForEveryHalf) {
  std::vector<std::uint16_t> halves(65536);
  // The multiplier is odd, so modulo 65536 this visits each bit pattern exactly once, in scattered
  // order.
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = std::uint16_t(i * 40503u);
  // The last width covers the whole array, 16384 * 4 = 65536 halves; the short ones cover odd and
  // even row lengths.
  for (const std::int64_t width : {1, 2, 15, 16, 31, 16384}) {
    std::vector<std::byte> fast(std::size_t(width) * 8), reference(std::size_t(width) * 8);
    rawRow(halves.data(), fast.data(), width);
    rawRowReference(halves.data(), reference.data(), width);
    EXPECT_EQ(fast, reference) << width;
  }
}

TEST(Raw, ReadsRowsAtTheBufferStrideIntoPackedLittleEndianFrames) {
  auto buffer = createPixelBuffer(3, 2, pixelFormatRgbaHalf);
  // Without padding the stride checks below would prove nothing, so the test insists on it.
  ASSERT_GT(buffer->bytesPerRow, 3u * 8);
  for (std::int64_t y = 0; y < 2; ++y) {
    auto* row = reinterpret_cast<std::uint16_t*>(baseAddress(*buffer) + y * buffer->bytesPerRow);
    for (int i = 0; i < 12; ++i) row[i] = floatToHalf(i % 4 == 3 ? 0.5f : float(y));
    // The padding holds values that would show if it were read.
    for (std::size_t i = 12; i < buffer->bytesPerRow / 2; ++i) row[i] = floatToHalf(0.75f);
  }
  auto frame = raw(*buffer, testPool());
  ASSERT_TRUE(frame.ok());
  ASSERT_EQ(frame.value().size, 48u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.value().data.get());
  // Samples are put together low byte first. Packed row 1 starts at byte 3 * 8 = 24, and its last
  // alpha at 24 + 2 * 8 + 6 = 46.
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 0);        // row 0 red
  EXPECT_EQ(bytes[6] | bytes[7] << 8, 32768);    // row 0 alpha 0.5
  EXPECT_EQ(bytes[24] | bytes[25] << 8, 65535);  // row 1 red
  EXPECT_EQ(bytes[46] | bytes[47] << 8, 32768);  // last alpha
}

// Packed rows (the stride is the row) and padded ones both give the frame raw gives.
TEST(Raw, InPlaceGivesTheFrameOfACopy) {
  for (const std::int64_t width : {3, 8}) {
    auto buffer = createPixelBuffer(width, 5, pixelFormatRgbaHalf);
    for (std::int64_t y = 0; y < 5; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(baseAddress(*buffer) + y * buffer->bytesPerRow);
      // Padding is filled too, and values differ between rows, so a row closed up from the wrong
      // offset changes the result.
      for (std::size_t i = 0; i < buffer->bytesPerRow / 2; ++i)
        row[i] = std::uint16_t(0x3000 + 97 * i + 331 * y);
    }
    // The copy has to be taken first, since rawInPlace overwrites the half floats it reads.
    auto copy = raw(*buffer, testPool());
    ASSERT_TRUE(copy.ok());
    auto inPlace = rawInPlace(*buffer, testPool());
    ASSERT_TRUE(inPlace.ok());
    EXPECT_EQ(inPlace.value().data(), baseAddress(*buffer));
    const auto expected = copy.value().view();
    EXPECT_TRUE(std::equal(inPlace.value().begin(), inPlace.value().end(), expected.begin(), expected.end()))
        << width;
  }
}

TEST(Raw, BufferWithoutMemoryIsUnreadable) {
  // The dimensions are set so that the missing memory, not an empty size, is what causes the
  // failure.
  PixelBuffer empty;
  empty.width = 2;
  empty.height = 2;
  auto frame = raw(empty, testPool());
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.failure(), (Failure{1, "Bildpuffer nicht lesbar"}));
  auto inPlace = rawInPlace(empty, testPool());
  ASSERT_FALSE(inPlace.ok());
  EXPECT_EQ(inPlace.failure(), (Failure{1, "Bildpuffer nicht lesbar"}));
}

}  // namespace
}  // namespace vantera
