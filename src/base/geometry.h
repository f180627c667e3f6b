// Affine transforms of the rendering layer: origin at the bottom-left, y pointing up, pixels.
#pragma once

namespace vantera {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Maps (x, y) to (a x + c y + tx, b x + d y + ty).
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

Affine makeTranslation(double tx, double ty);
// Scales points before `transform` applies.
Affine scaled(const Affine& transform, double sx, double sy);
// Translates points before `transform` applies.
Affine translated(const Affine& transform, double tx, double ty);
// `first` applied, then `second`.
Affine concatenated(const Affine& first, const Affine& second);
// The inverse; a singular or non-finite transform gives a transform of NaNs.
Affine inverted(const Affine& transform);

}  // namespace vantera
