// The motion of objects too small for the patches at the motion resolution: a ball of a dozen
// pixels in a frame whose motion is estimated at half its size covers fewer motion pixels than a
// patch, and the patch search gives it the motion of what lies around it.
#pragma once

#include "base/parallel.h"
#include "engine/engine.h"

namespace vantera {

// Where the flows explain the frames poorly, patches of the frames' fine grey pictures (twice the
// motion resolution) search the other frame themselves; a motion both directions find alike, and
// that fits far better than the flows' own, is carried into the flows at the motion pixels it
// explains better. Frames without fine pictures are left as they are. Deterministic whatever the
// number of threads.
void findSmallObjectMotion(const WorkPool& pool, const PreparedFrame& a, const PreparedFrame& b,
                           MotionField& forward, MotionField& backward);

}  // namespace vantera
