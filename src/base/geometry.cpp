/*
 * Combines 2D affine maps that treat points as row vectors, so the left factor of a product
 * applies first; scaled and translated therefore put their new step on the left of concatenated.
 */
#include "base/geometry.h"

#include <limits>

namespace vantera {

Affine makeTranslation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }

Affine concatenated(const Affine& t1, const Affine& t2) {
  return {t1.a * t2.a + t1.b * t2.c,           t1.a * t2.b + t1.b * t2.d,
          t1.c * t2.a + t1.d * t2.c,           t1.c * t2.b + t1.d * t2.d,
          t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
}

Affine scaled(const Affine& transform, double sx, double sy) {
  return concatenated({sx, 0, 0, sy, 0, 0}, transform);
}

Affine translated(const Affine& transform, double tx, double ty) {
  return concatenated(makeTranslation(tx, ty), transform);
}

Affine inverted(const Affine& t) {
  const double determinant = t.a * t.d - t.b * t.c;
  // A NaN determinant passes this test and spreads through the divisions below.
  if (determinant == 0) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan, nan, nan, nan, nan};
  }
  const double a = t.d / determinant;
  const double b = -t.b / determinant;
  const double c = -t.c / determinant;
  const double d = t.a / determinant;
  // The old offset goes through the inverted 2x2 part and is negated: scale 2 with tx 10 gives a =
  // 0.5 and tx = -5.
  return {a, b, c, d, -(t.tx * a + t.ty * c), -(t.tx * b + t.ty * d)};
}

}  // namespace vantera
