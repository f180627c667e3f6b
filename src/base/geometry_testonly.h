// Where a transform takes a point: how tests check the transforms the tool builds.
#pragma once

#include "base/geometry.h"

namespace vantera {

inline Point apply(const Affine& t, Point p) {
  return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

}  // namespace vantera
