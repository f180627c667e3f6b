/*
 * Checks createPixelBuffer from both sides: the row stride and memory alignment of the buffers it
 * grants, and the null result for requests it must refuse.
 */
#include "base/pixel_buffer.h"

#include "base/case_name_testonly.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <limits>

namespace vantera {
namespace {

TEST(PixelBuffer, RowsArePaddedToTheAlignment) {
  const auto made = createPixelBuffer(3, 2, pixelFormatRgbaHalf);
  ASSERT_TRUE(made);
  // Three pixels of 8 bytes take 24 bytes, which round up to one 64-byte step.
  EXPECT_EQ(made->bytesPerRow, 64u);
  EXPECT_EQ(made->width, 3);
  EXPECT_EQ(made->height, 2);
  EXPECT_NE(baseAddress(*made), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(baseAddress(*made)) % 64, 0u);

  const auto bgra = createPixelBuffer(65, 1, pixelFormatBgra, 256);
  ASSERT_TRUE(bgra);
  // 65 pixels of 4 bytes take 260 bytes, just past one step of 256, so the row takes two.
  EXPECT_EQ(bgra->bytesPerRow, 512u);
}

struct RefusedCase {
  const char* name;
  std::int64_t width, height;
  PixelFormat format;
};
class PixelBufferRefusedTest : public testing::TestWithParam<RefusedCase> {};
TEST_P(PixelBufferRefusedTest, GivesNoBuffer) {
  const auto& c = GetParam();
  EXPECT_EQ(createPixelBuffer(c.width, c.height, c.format), nullptr);
}
constexpr auto maxSize = std::numeric_limits<std::int64_t>::max();
// LargestWidth overflows within a single row. In ByteCountOverflows a row still fits, at just
// under 2^62 bytes, and the product with the height overflows. TooManyBytes asks for 2^63 bytes, a
// count that an unsigned 64-bit integer can hold.
INSTANTIATE_TEST_SUITE_P(Sizes, PixelBufferRefusedTest,
                         testing::Values(RefusedCase{"ZeroWidth", 0, 1, pixelFormatRgbaHalf},
                                         RefusedCase{"NegativeHeight", 1, -1, pixelFormatRgbaHalf},
                                         RefusedCase{"LargestWidth", maxSize, 1, pixelFormatRgbaHalf},
                                         RefusedCase{"TooManyBytes", 1 << 30, 1 << 30, pixelFormatRgbaHalf},
                                         RefusedCase{"ByteCountOverflows", maxSize / 8, maxSize / 8,
                                                     pixelFormatBgra},
                                         RefusedCase{"UnknownFormat", 4, 4, fourCharCode("none")}),
                         caseName);

}  // namespace
}  // namespace vantera
