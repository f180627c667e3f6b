// Random access by index to a forward-only stream of source frames, holding at most the last
// two frames between calls. A frame dropped goes back to its pool once no one else holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "base/failure.h"
#include "frames/bytes.h"

namespace vantera {

// Reads the next frame: its bytes, none at a clean end of input, or a failure.
using FrameReader = std::function<Result<std::optional<PooledBytes>>()>;

struct SourceWindow {
  std::map<std::int64_t, PooledBytes> cache;
  std::int64_t nextToRead = 0;
  // Set for frames of no bytes (a width or height of 0 or less): there is nothing to read, so a
  // jump ahead reads only the frames it keeps, and such an input holds 2^63 - 1 frames (frame
  // 9223372036854775807 lies past its end).
  bool framesEmpty = false;
};

// Source frame `index`, held by the window until the next call (a stage that reads it longer
// takes a share of it).
// Reads forward up to `index`, then drops every frame below `index` - 1, and frame `index` - 1
// too when `needed` (the lowest frame the caller will still ask for) lies above it. Fails with
// Fault::sourceEnds when the input ends first and with
// Fault::frameDropped when the frame is no longer held.
Result<const PooledBytes*> source(SourceWindow& window, std::int64_t index, const FrameReader& read,
                                  std::int64_t needed = std::numeric_limits<std::int64_t>::min());

}  // namespace vantera
