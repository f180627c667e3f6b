/*
 * Tells frames that can skip rendering from those that need a transform, and builds that
 * transform.
 */
#include "retime/placement.h"

#include <cmath>

namespace vantera {

bool isStraight(double zoom, double tx, double ty) {
  return std::fabs(tx) < 0.001 && std::fabs(ty) < 0.001 && zoom == 1.0;
}

Affine placement(std::int64_t width, std::int64_t height, double zoom, double tx, double ty) {
  const double halfWidth = double(width) / 2;
  const double halfHeight = double(height) / 2;
  Affine transform = makeTranslation(halfWidth, halfHeight);
  transform = scaled(transform, zoom, zoom);
  // The step added last acts on a point first, so zoom enlarges the shift too: 1.5 turns tx 4 into
  // 6.
  return translated(transform, tx - halfWidth, -halfHeight - ty);
}

double effectiveZoom(double zoom) { return zoom >= 1.0 ? zoom : 1.0; }

}  // namespace vantera
