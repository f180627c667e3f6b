/*
 * Judges the transform builders by where apply sends a point, so the order of composition is
 * checked rather than single matrix entries.
 */
#include "base/geometry.h"

#include <gtest/gtest.h>
#include <cmath>

#include "base/geometry_testonly.h"

namespace vantera {
namespace {

TEST(Geometry, ScaleAndTranslateApplyBeforeTheTransform) {
  Affine t = makeTranslation(50, 20);
  t = scaled(t, 2, 2);
  t = translated(t, 3, -1);
  const Point p = apply(t, {1, 1});
  // The step added last runs first: x = 1 moves to 4, doubles to 8, then shifts to 58.
  EXPECT_DOUBLE_EQ(p.x, 2 * (1 + 3) + 50);
  EXPECT_DOUBLE_EQ(p.y, 2 * (1 - 1) + 20);
}

TEST(Geometry, InverseUndoesTheTransform) {
  const Affine t{1.5, 0.25, -0.5, 2, 10, -4};
  const Point p = apply(inverted(t), apply(t, {3, 7}));
  EXPECT_NEAR(p.x, 3, 1e-12);
  EXPECT_NEAR(p.y, 7, 1e-12);
}

TEST(Geometry, SingularTransformInvertsToNaN) {
  const Point p = apply(inverted({0, 0, 0, 0, 1, 1}), {1, 1});
  EXPECT_TRUE(std::isnan(p.x));
}

}  // namespace
}  // namespace vantera
