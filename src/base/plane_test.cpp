/*
 * Pins down the address arithmetic of strided views: a row starts at the data pointer plus row
 * times stride, counted in elements, whether the memory is a plain vector, a Plane, a PlaneSet or
 * a pixel buffer. The checks compare pointers, or plant values and read them back at an index
 * worked out by hand. The tests share no state, as they build their own memory.
 */
#include "base/plane.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "base/case_name_testonly.h"
#include "base/pixel_buffer.h"

namespace vantera {
namespace {

struct RowCase {
  const char* name;
  std::int64_t width, height;
  std::size_t stride;  // [elements]
  // The band handed to rows(); first + count must stay within height, because the test reads no
  // border rows.
  std::int64_t first, count;
};

class PlaneRows : public testing::TestWithParam<RowCase> {};

// Every element holds its own index, so a row start shows which element it points at.
TEST_P(PlaneRows, RowsAndBandsStartAtTheirElement) {
  const RowCase& c = GetParam();
  std::vector<std::uint16_t> memory(c.stride * std::size_t(c.height));
  // The largest block among the cases has 6 × 8 = 48 elements, so no index wraps in 16 bits.
  std::iota(memory.begin(), memory.end(), std::uint16_t(0));
  const PlaneView<std::uint16_t> plane{memory.data(), c.width, c.height, c.stride};
  // In Padded, row 2 must start at 2 × 8 = 16; stepping by the width would give 6.
  for (std::int64_t y = 0; y < c.height; ++y) EXPECT_EQ(*plane.row(y), std::size_t(y) * c.stride) << y;

  const PlaneView<std::uint16_t> band = plane.rows(c.first, c.count);
  EXPECT_EQ(band.width, c.width);
  EXPECT_EQ(band.height, c.count);
  EXPECT_EQ(band.stride, c.stride);
  // Comparing pointers instead of values shows that the band lies on the plane's own memory. In
  // Padded, band row 0 is plane row 2.
  for (std::int64_t y = 0; y < c.count; ++y) EXPECT_EQ(band.row(y), plane.row(c.first + y)) << y;

  const PlaneView<const std::uint16_t> readOnly = plane;
  EXPECT_EQ(readOnly.row(c.height - 1), plane.row(c.height - 1));
  EXPECT_EQ(readOnly.width, c.width);
  EXPECT_EQ(readOnly.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Plane, PlaneRows,
                         testing::Values(RowCase{"Packed", 5, 4, 5, 1, 2}, RowCase{"Padded", 3, 6, 8, 2, 4},
                                         RowCase{"FourPerPixel", 3, 3, 12, 0, 3},
                                         RowCase{"OneRow", 7, 1, 7, 0, 1},
                                         RowCase{"LastBand", 2, 9, 4, 8, 1}),
                         caseName);

// A picture with a border around it: rows above the first and below the last are reached from
// the picture's own view.
TEST(Plane, RowsOutsideAViewReachItsBorder) {
  constexpr std::int64_t border = 2;
  constexpr std::size_t stride = 9;
  std::vector<float> block(stride * (3 + 2 * border));
  std::iota(block.begin(), block.end(), 0.0f);
  // The stride of 9 is 5 pixels plus a border of 2 on either side, so the picture starts at
  // element 2 × 9 + 2 = 20 of 63.
  const PlaneView<const float> picture{block.data() + border * stride + border, 5, 3, stride};
  EXPECT_EQ(picture.row(-border), block.data() + border);
  // Element 20 - 9 - 2 = 9, the start of the block's second row, which holds its own index.
  EXPECT_EQ(picture.row(-1)[-border], float(stride));
  // The last border row is picture row 4: 20 + 4 × 9 = 56, the same as 6 × 9 + 2.
  EXPECT_EQ(picture.row(3 + border - 1), block.data() + (3 + 2 * border - 1) * stride + border);
}

TEST(Plane, OwnedPlaneReshapesInItsOwnMemory) {
  Plane<std::int32_t> plane;
  reshape(plane, 4, 3, 6);
  EXPECT_EQ(plane.elements.size(), 18u);
  plane.row(2)[3] = 7;
  EXPECT_EQ(plane.elements[2 * 6 + 3], 7);
  EXPECT_EQ(plane.view().row(1), plane.elements.data() + 6);

  // Shrinking a vector with resize does not reallocate, so this pointer stays valid; growing past
  // the capacity could move the block and leave earlier views dangling.
  const std::int32_t* before = plane.elements.data();
  reshape(plane, 2, 2, 2);
  EXPECT_EQ(plane.elements.data(), before) << "a smaller shape keeps the block";
  const Plane<std::int32_t>& readOnly = plane;
  EXPECT_EQ(readOnly.view().height, 2);
  // The new stride counts at once: row 1 is now 2 elements in, not 6.
  EXPECT_EQ(readOnly.row(1), before + 2);
}

// The planes of a set share one shape but not their memory: a write to one never shows in another.
TEST(Plane, PlanesOfASetShareTheirShapeOnly) {
  PlaneSet<float, 3> set;
  reshape(set, 5, 2, 7);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(set.elements[k].size(), 14u);
    const PlaneView<float> plane = set.plane(k);
    EXPECT_EQ(plane.width, 5);
    EXPECT_EQ(plane.height, 2);
    EXPECT_EQ(plane.stride, 7u);
    plane.row(1)[4] = float(k + 1);
  }
  // Read back only after all three writes, so planes sharing memory would show the last value
  // everywhere.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(set.elements[k][7 + 4], float(k + 1)) << k;
  const PlaneSet<float, 3>& readOnly = set;
  EXPECT_EQ(readOnly.plane(2).row(1), set.elements[2].data() + 7);

  // Copying the set copies its vectors, so the write below leaves the original alone; the
  // defaulted comparison covers elements as well as shape.
  PlaneSet<float, 3> copy = set;
  EXPECT_EQ(copy, set);
  copy.plane(1).row(0)[0] = 9.0f;
  EXPECT_NE(copy, set);
}

// A buffer's plane steps by its padded rows, counted in the plane's own elements.
TEST(Plane, PixelBufferRowsFollowTheirPadding) {
  const PixelBufferRef buffer = createPixelBuffer(3, 4, pixelFormatRgbaHalf, 128);
  ASSERT_TRUE(buffer);
  const auto halves = planeOf<std::uint16_t>(*buffer);
  // Rows of 24 bytes are padded to 128, which is 64 two-byte elements; the width still counts
  // pixels, not their four elements.
  EXPECT_EQ(halves.stride, 64u);
  EXPECT_EQ(halves.width, 3);
  EXPECT_EQ(halves.height, 4);
  EXPECT_EQ(reinterpret_cast<std::byte*>(halves.row(3)), baseAddress(*buffer) + 3 * 128);
  const auto bytes = planeOf<const std::byte>(*buffer);
  EXPECT_EQ(bytes.stride, 128u);
  EXPECT_EQ(bytes.row(2), baseAddress(*buffer) + 256);
}

}  // namespace
}  // namespace vantera
