// The motion-analysis mode: one measurement line per pair of consecutive BGRA8 frames.
#pragma once

#include <cstdint>

#include "platform/failure.h"

namespace vantera {

struct MotionStreams {
  int in = 0;
  int out = 1;
};

// Reads frames of `width` × `height` (both at least 1) until the input ends. None at a clean
// end of input (the caller exits with 0), otherwise the failure; printed lines stay printed.
Status motion(std::int64_t width, std::int64_t height, const MotionStreams& streams);

}  // namespace vantera
