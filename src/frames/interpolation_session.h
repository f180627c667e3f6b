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
  FrameInterpolation* service = nullptr;
  InterpolationConfig config;
};

// Checks that the service is there (status 2), that it takes the frame size (status 2) and starts
// its session (status 1 with the service's text).
Result<InterpolationSession> startInterpolation(FrameInterpolation& service, std::int64_t width,
                                                std::int64_t height);

// A buffer of the session's size and format for a source frame of a request.
Result<PixelBufferRef> sourceBuffer(const InterpolationSession& session);

// Where the frames of a request go, each as soon as it is made: called with the phase's position
// in the request and the buffer holding its frame, whose pixels it may use up. A failure it
// returns ends the request with that failure.
using PhaseSink = std::function<Status(std::size_t position, PixelBuffer& frame)>;

// Synthesises the frames at `phases` between `source` and `next` one after another into
// `destination`, handing each to `sink` before the next is made, so that a request of any length
// holds one frame. `destination` may be `source` or `next` only for a single phase. Request
// `request` of a run whose phases cannot all be timed (see phaseHasATime), or that the service
// refuses, fails with Fault::parametersInvalid (of <subject>) before any frame is made; a failed request
// with Fault::interpolationFailed with <subject> and the service's text; frames handed to
// `sink` before a failure stay handed on. `subject` names the request ("Auftrag 3", "Frame 17").
// `sourceContinues`: `source` is the previous request's `next`, unchanged. `following`, when not
// null: the next frame of the request to come, which continues this one (see ConversionParameters).
Status interpolateEach(const InterpolationSession& session, PixelBuffer& source, PixelBuffer& next,
                       bool sourceContinues, std::int64_t request, std::span<const double> phases,
                       PixelBuffer& destination, const std::string& subject, const PhaseSink& sink,
                       PixelBuffer* following = nullptr);

void endInterpolation(const InterpolationSession& session);

}  // namespace vantera
