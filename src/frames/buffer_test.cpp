/*
 * Checks the layout of a created buffer, the failure for sizes that cannot be made, and the byte
 * count on both sides of the signed 64-bit limit.
 */
#include "frames/buffer.h"

#include <gtest/gtest.h>
#include <limits>

namespace vantera {
namespace {

TEST(Buffer, HasTheSizeFormatAndRowAlignmentAskedFor) {
  auto made = buffer(pixelFormatBgra, 5, 3, 256);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value()->width, 5);
  EXPECT_EQ(made.value()->height, 3);
  EXPECT_EQ(made.value()->format, pixelFormatBgra);
  EXPECT_EQ(made.value()->bytesPerRow, 256u);
}

TEST(Buffer, RefusalIsOutOfMemory) {
  // One size without pixels and one of 2^60 pixels give the same failure.
  for (const auto& [w, h] :
       {std::pair<std::int64_t, std::int64_t>{0, 5}, {std::int64_t(1) << 40, std::int64_t(1) << 20}}) {
    auto made = buffer(pixelFormatRgbaHalf, w, h);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.failure(), (Failure{1, "Kein Speicher für Bildpuffer"}));
  }
}

TEST(Buffer, FrameByteCountRefusesOverflow) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(frameByteCount(1920, 1080, 8), 1920 * 1080 * 8);
  EXPECT_EQ(frameByteCount(max / 8, 1, 8), max / 8 * 8);
  // max / 8 + 1 is 2^60, so the count would be 2^63, one more than the largest value; the line
  // above stops at 2^63 - 8.
  EXPECT_EQ(frameByteCount(max / 8 + 1, 1, 8), std::nullopt);
  EXPECT_EQ(frameByteCount(1 << 31, 1 << 31, 4), std::nullopt);
  EXPECT_EQ(frameByteCount(-1, 5, 4), -20);
  // Negating the smallest value also gives 2^63, so the first product already overflows.
  EXPECT_EQ(frameByteCount(std::numeric_limits<std::int64_t>::min(), -1, 1), std::nullopt);
}

}  // namespace
}  // namespace vantera
