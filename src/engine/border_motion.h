// The motion of what leaves the picture: a part of one frame whose motion carries it past the
// other frame's edge fits nowhere inside that frame, and the patch search gives it whatever the
// replicated border happens to fit, or the most its reach allows.
#pragma once

#include "base/parallel.h"
#include "engine/engine.h"

namespace vantera {

// Each motion pixel whose motion is not held both ways (its target lies outside the other frame,
// or the reverse flow there does not bring it back) takes the motion of the nearest held pixels
// inward along its row or column (the median of the few nearest that move alike), where that
// motion carries it out across the edge beyond and brings the nearest held pixel itself to just
// inside that edge: what moves with the part still in view, whose rest has left. Where nothing
// held moves so (the part is gone from the other frame), how far it went is unknown and its motion
// stays as the search left it. Deterministic whatever the number of threads.
void extendMotionPastBorders(const WorkPool& pool, MotionField& forward, MotionField& backward);

}  // namespace vantera
