// The motion-analysis mode: one measurement line per pair of consecutive BGRA8 frames.
#pragma once

#include <cstdint>

#include "base/failure.h"
#include "platform/analysis/analysis.h"

namespace vantera {

struct MotionStreams {
  int in = 0;
  int out = 1;
};

// Reads packed BGRA8 frames of `width` × `height` (both at least 1) from `streams.in` until the
// input ends, and writes one line per consecutive pair to `streams.out`, each in one write as
// soon as it is known; the next frame is read and prepared while a pair is measured. None at a
// clean end of input (the caller exits with 0), otherwise the failure; lines already written
// stay written. A size whose frames cannot be held fails with Fault::noMemory
// before anything is read.
Status motion(std::int64_t width, std::int64_t height, ImageAnalysis& analysis, const MotionStreams& streams,
              const WorkPool& pool);

}  // namespace vantera
