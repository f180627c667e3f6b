/*
 * Runs requests for in-between frames through an interpolation service. Starting yields the
 * session that the later calls take, and its pool is filled on demand with buffers of the
 * configured size and format. A request first has all its phases checked for a valid time, then
 * goes to the service with one destination shared by its phases; a callback passes each finished
 * frame to the sink and tells the service whether to go on.
 */
#include "frames/interpolation_session.h"

#include <cmath>
#include <utility>
#include <vector>

#include "frames/buffer.h"

namespace vantera {

bool phaseHasATime(std::int64_t request, double phase) {
  constexpr std::int64_t requestStretch = 10000;
  std::int64_t start = 0;
  if (__builtin_mul_overflow(request, requestStretch, &start)) return false;
  const double offset = std::trunc(phase * 1000.0);
  // Checked before the cast, which is undefined outside the range. The upper bound is exclusive
  // because 2^63 is a double but not a 64-bit count, and the negated form also refuses NaN, which
  // fails every comparison.
  if (!(offset >= -9223372036854775808.0 && offset < 9223372036854775808.0)) return false;
  std::int64_t time = 0;
  return !__builtin_add_overflow(start, std::int64_t(offset), &time);
}

Result<InterpolationSession> startInterpolation(FrameInterpolation& interpolation, std::int64_t width,
                                                std::int64_t height) {
  if (!interpolation.isSupported()) return fault(Fault::interpolationUnavailable);
  auto config = interpolation.configure(width, height);
  if (!config.ok()) return fault(Fault::sizeUnsupported, {std::to_string(width), std::to_string(height)});
  if (auto failure = interpolation.startSession(config.value())) {
    return fault(Fault::sessionNotStarted, {failure->message});
  }
  return InterpolationSession{&interpolation, config.value(), {}};
}

Result<PooledBuffer> takeBuffer(const InterpolationSession& session) {
  const InterpolationConfig& config = session.config;
  PooledBuffer taken = session.buffers.take([&]() -> std::optional<PixelBuffer> {
    auto made = buffer(config.format, config.width, config.height, config.rowAlignment);
    if (!made.ok()) return std::nullopt;
    return std::move(*made.value());
  });
  if (!taken) return fault(Fault::noMemory);
  return taken;
}

Status interpolateEach(const InterpolationSession& session, PooledBuffer source, PooledBuffer next,
                       std::int64_t request, std::span<const double> phases, PixelBuffer* destination,
                       const std::string& subject, const PhaseSink& sink, PooledBuffer following) {
  // Shared by both refusals below, a phase without a time and parameters the service rejects.
  const Failure refused = fault(Fault::parametersInvalid, {subject});
  std::vector<float> requested;
  for (const double phase : phases) {
    if (!phaseHasATime(request, phase)) return refused;
    requested.push_back(float(phase));
  }
  auto parameters =
      session.interpolation->makeParameters(std::move(source), std::move(next), std::move(requested),
                                            std::vector<PixelBuffer*>(phases.size(), destination));
  if (!parameters.ok()) return refused;
  parameters.value().following = std::move(following);
  // The sink's own failure ends the request and is the request's failure.
  Status sinkFailure;
  // The callback refers to locals of this call, so it must not run after process has returned.
  parameters.value().filled = [&](std::size_t k, PixelBuffer& frame) {
    sinkFailure = sink(k, frame);
    return !sinkFailure;
  };
  auto outcome = session.interpolation->process(std::move(parameters.value()));
  // Looked at before the outcome, so that a stopped request reports why the sink failed and not
  // what the service makes of the stop.
  if (sinkFailure) return sinkFailure;
  if (outcome) return fault(Fault::interpolationFailed, {subject, outcome->message});
  return std::nullopt;
}

void releaseFrames(const InterpolationSession& session) { session.interpolation->release(); }

void endInterpolation(const InterpolationSession& session) { session.interpolation->endSession(); }

}  // namespace vantera
