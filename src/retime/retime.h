// The stream-retiming mode: walks a plan, taking source frames from standard input and writing
// one RGBA16 frame per plan entry, interpolating runs of entries between the same two frames.
#pragma once

#include "base/failure.h"
#include "documents/documents.h"
#include "platform/interpolation/interpolation.h"
#include "platform/rendering/rendering.h"

namespace vantera {

struct RetimeStreams {
  int in = 0;
  int out = 1;
  int progress = 2;
};

// Runs the whole plan, its frame work spread over `pool`. None when every frame was written (the caller exits
// with 0), otherwise the failure that ended the run; frames written before it stay written.
Status retime(const RetimePlan& plan, FrameInterpolation& interpolation, RenderContext& context,
              const RetimeStreams& streams, const WorkPool& pool);

}  // namespace vantera
