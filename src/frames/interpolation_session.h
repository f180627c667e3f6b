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

// What callers of the service report when it is missing or refuses the frame size.
inline const char* const unavailableMessage = "Bildinterpolation von macOS nicht verfügbar";
// "Bildgröße <W> x <H> wird nicht unterstützt"
std::string sizeRefusedMessage(std::int64_t width, std::int64_t height);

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

// Synthesises the frames at `phases` between `source` and `next`, one new buffer per phase in
// the same order. Request `request` of a run whose phases cannot all be timed (see phaseHasATime),
// or that the service refuses, fails with "Parameter für <subject> ungültig"; a failed request
// with "Interpolation fehlgeschlagen bei <subject>: " and the service's text. `subject` names
// the request ("Auftrag 3", "Frame 17"). `sourceContinues`: `source` is the previous request's
// `next`, unchanged.
Result<std::vector<PixelBufferRef>> interpolate(const InterpolationSession& session, PixelBuffer& source,
                                                PixelBuffer& next, std::int64_t request,
                                                std::span<const double> phases, const std::string& subject,
                                                bool sourceContinues = false);

// The same into the caller's `destinations`, one per phase (see ConversionParameters for which
// buffers may be shared); `following`, when not null: the next frame of the request to come,
// which continues this one.
Status interpolateInto(const InterpolationSession& session, PixelBuffer& source, PixelBuffer& next,
                       bool sourceContinues, std::int64_t request, std::span<const double> phases,
                       std::span<PixelBuffer* const> destinations, const std::string& subject,
                       PixelBuffer* following = nullptr);

void endInterpolation(const InterpolationSession& session);

}  // namespace vantera
