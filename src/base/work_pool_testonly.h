// The pool that a test binary's code under test works on: one thread per core.
#pragma once

#include "base/parallel.h"

namespace vantera {

inline const WorkPool& testPool() {
  static const WorkPool pool;
  return pool;
}

}  // namespace vantera
