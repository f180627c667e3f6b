// One interpolation session for a run's frame size, and the requests made through it: two source
// frames in working buffers in, one new buffer per phase out. Pair jobs and retime groups share it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/pixel_buffer.h"
#include "platform/interpolation/interpolation.h"

namespace vantera {

struct InterpolationSession {
  FrameInterpolation* service = nullptr;
  InterpolationConfig config;
  // The format of every buffer handed to the service.
  PixelFormat format = pixelFormatRgbaHalf;
};

// Checks that the service is there (status 2), that it takes the frame size (status 2) and starts
// its session (status 1 with the service's text).
Result<InterpolationSession> startInterpolation(FrameInterpolation& service, std::int64_t width,
                                                std::int64_t height);

// A buffer of the session's size and format for a source frame of a request.
Result<PixelBufferRef> sourceBuffer(const InterpolationSession& session);

// Synthesises the frames at `phases` between `source` and `next`, one new buffer per phase in
// the same order, and waits for them. Request `request` of a run sits on its own ten seconds of
// the timeline; a time that cannot be formed (a phase that is not finite or too large, a request
// index beyond the timeline) refuses the request. `subject` names the request in the failure
// texts ("Auftrag 3", "Frame 17").
Result<std::vector<PixelBufferRef>> interpolate(const InterpolationSession& session, PixelBuffer& source,
                                                PixelBuffer& next, std::int64_t request,
                                                std::span<const double> phases, const std::string& subject);

void endInterpolation(const InterpolationSession& session);

}  // namespace vantera
