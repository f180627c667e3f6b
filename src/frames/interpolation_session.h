// One interpolation session for a run's frame size, and the requests made through it: two source
// frames in working buffers in, one frame per phase out, each passed on as it is made. Pair jobs
// and retime groups share it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/failure.h"
#include "base/pixel_buffer.h"
#include "platform/interpolation/interpolation.h"

namespace vantera {

// Whether `phase` can be timed on request `request`'s stretch of the run's timeline. Each request
// has ten seconds of its own, from request × 10 s, in milliseconds; an in-between frame sits
// at the start plus trunc(phase × 1000) ms. The time must be a finite count that fits a signed
// 64-bit integer; a request whose phases cannot all be timed is refused.
bool phaseHasATime(std::int64_t request, double phase);

struct InterpolationSession {
  FrameInterpolation* interpolation = nullptr;
  InterpolationConfig config;
  // The run's working buffers, all of the session's size and format.
  FramePool<PixelBuffer> buffers;
};

// Checks that the interpolation service is there (status 2), that it takes the frame size
// (status 2) and starts its session (status 1 with the service's text).
Result<InterpolationSession> startInterpolation(FrameInterpolation& interpolation, std::int64_t width,
                                                std::int64_t height);

// A working buffer of the session's pool, one given back earlier where there is one; fails with
// Fault::noMemory when none can be had.
Result<PooledBuffer> takeBuffer(const InterpolationSession& session);

// Where the frames of a request go, each as soon as it is made: called with the phase's position
// in the request and the buffer holding its frame, whose pixels it may use up. A failure it
// returns ends the request with that failure.
using PhaseSink = std::function<Status(std::size_t position, PixelBuffer& frame)>;

// Synthesises the frames at `phases` between `source` and `next` one after another into
// `destination`, handing each to `sink` before the next is made, so that a request of any length
// holds one frame. The frames are handed to the service, which keeps `next` and `following` for
// the request to come (see ConversionParameters): no `source`, the previous request's next frame;
// no `next`, the frame it announced as following. A null `destination` is the source frame
// itself, only for a single phase. Request `request` of a run whose phases cannot all be timed
// (see phaseHasATime), or that the service refuses, fails with Fault::parametersInvalid (of
// <subject>) before any frame is made; a failed request with Fault::interpolationFailed with
// <subject> and the service's text; frames handed to `sink` before a failure stay handed on.
// `subject` names the request ("Auftrag 3", "Frame 17"). `following`: the next frame of the
// request to come, which continues this one.
Status interpolateEach(const InterpolationSession& session, PooledBuffer source, PooledBuffer next,
                       std::int64_t request, std::span<const double> phases, PixelBuffer* destination,
                       const std::string& subject, const PhaseSink& sink, PooledBuffer following = {});

// Lets the service go of the frames it kept for a request to come that will not come.
void releaseFrames(const InterpolationSession& session);

void endInterpolation(const InterpolationSession& session);

}  // namespace vantera
