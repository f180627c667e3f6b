/*
 * Pins down when a frame may skip rendering, how the plan's zoom is limited and where the
 * transform sends a point. Two tables of cases drive the straight test and the transform, while
 * the zoom limit is checked directly. No image is rendered; the transform is applied to single
 * points.
 */
#include "retime/placement.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

#include "base/geometry_testonly.h"

#include "base/case_name_testonly.h"

namespace vantera {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct StraightCase {
  const char* name;
  double zoom, tx, ty;
  bool straight;
};
class StraightTest : public testing::TestWithParam<StraightCase> {};
TEST_P(StraightTest, NeedsNoRenderOnlyWhenUnchanged) {
  const auto& c = GetParam();
  EXPECT_EQ(isStraight(c.zoom, c.tx, c.ty), c.straight);
}
// The limit itself counts as a shift: 0.001 is not below 0.001, while 0.0005 is. The NaN rows hold
// because a comparison with NaN is false; testing for >= 0.001 and negating would make them
// straight.
INSTANTIATE_TEST_SUITE_P(Shifts, StraightTest,
                         testing::Values(StraightCase{"Unchanged", 1, 0, 0, true},
                                         StraightCase{"WithinHalfAThousandth", 1, 0.0005, -0.0005, true},
                                         StraightCase{"ShiftedRight", 1, 0.001, 0, false},
                                         StraightCase{"ShiftedUp", 1, 0, -0.001, false},
                                         StraightCase{"ZoomedSlightly", 1.0000001, 0, 0, false},
                                         StraightCase{"NanShiftX", 1, nan, 0, false},
                                         StraightCase{"NanShiftY", 1, 0, nan, false}),
                         caseName);

// NaN gives 1 because it fails zoom >= 1.0; asking zoom < 1.0 instead would let it through.
TEST(EffectiveZoom, NeverShrinks) {
  EXPECT_EQ(effectiveZoom(0.5), 1.0);
  EXPECT_EQ(effectiveZoom(nan), 1.0);
  EXPECT_EQ(effectiveZoom(-3), 1.0);
  EXPECT_EQ(effectiveZoom(1.25), 1.25);
}

// Where output point (X, v) [top-down frame coordinates] takes its source from.
struct SourceCase {
  const char* name;
  double zoom, tx, ty, outX, outV, sourceX, sourceV;
};
class PlacementTest : public testing::TestWithParam<SourceCase> {};
TEST_P(PlacementTest, MovesThenZoomsAboutTheCentre) {
  const auto& c = GetParam();
  constexpr double width = 100;
  constexpr double height = 60;
  const Affine t = placement(100, 60, c.zoom, c.tx, c.ty);
  // Bottom-left, y-up space: v measured from the top is y = height - v.
  const Point out = apply(t, {c.sourceX, height - c.sourceV});
  EXPECT_NEAR(out.x, c.outX, 1e-9);
  EXPECT_NEAR(height - out.y, c.outV, 1e-9);
  (void)width;
}
// In ZoomAndShift the centre (50, 30) first moves by (4, -2) to (54, 28); zoom 1.5 then stretches
// that offset to (6, -3), which gives (56, 27). Zooming before shifting would give (54, 28).
INSTANTIATE_TEST_SUITE_P(Geometry, PlacementTest,
                         testing::Values(SourceCase{"CentreStays", 1, 0, 0, 50, 30, 50, 30},
                                         SourceCase{"CentreStaysZoomed", 2, 0, 0, 50, 30, 50, 30},
                                         SourceCase{"CornerZoomed", 2, 0, 0, 0, 0, 25, 15},
                                         SourceCase{"ShiftRight", 1, 10, 0, 10, 0, 0, 0},
                                         SourceCase{"ShiftDown", 1, 0, 10, 0, 10, 0, 0},
                                         SourceCase{"ZoomAndShift", 1.5, 4, -2, 56, 27, 50, 30}),
                         caseName);

}  // namespace
}  // namespace vantera
