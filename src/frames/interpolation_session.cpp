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
  if (!(offset >= -9223372036854775808.0 && offset < 9223372036854775808.0)) return false;
  std::int64_t time = 0;
  return !__builtin_add_overflow(start, std::int64_t(offset), &time);
}

Result<InterpolationSession> startInterpolation(FrameInterpolation& service, std::int64_t width,
                                                std::int64_t height) {
  if (!service.isSupported()) return fault(Fault::interpolationUnavailable);
  auto config = service.configure(width, height);
  if (!config.ok()) return fault(Fault::sizeUnsupported, {std::to_string(width), std::to_string(height)});
  if (auto failure = service.startSession(config.value())) {
    return fault(Fault::sessionNotStarted, {failure->message});
  }
  return InterpolationSession{&service, config.value()};
}

Result<PixelBufferRef> sourceBuffer(const InterpolationSession& session) {
  const InterpolationConfig& config = session.config;
  return buffer(config.format, config.width, config.height, config.rowAlignment);
}

Status interpolateEach(const InterpolationSession& session, PixelBuffer& source, PixelBuffer& next,
                       bool sourceContinues, std::int64_t request, std::span<const double> phases,
                       PixelBuffer& destination, const std::string& subject, const PhaseSink& sink,
                       PixelBuffer* following) {
  const Failure refused = fault(Fault::parametersInvalid, {subject});
  std::vector<float> requested;
  for (const double phase : phases) {
    if (!phaseHasATime(request, phase)) return refused;
    requested.push_back(float(phase));
  }
  auto parameters = session.service->makeParameters(source, next, std::move(requested),
                                                    std::vector<PixelBuffer*>(phases.size(), &destination));
  if (!parameters.ok()) return refused;
  parameters.value().sourceContinues = sourceContinues;
  parameters.value().following = following;
  // The sink's own failure ends the request and is the request's failure.
  Status sinkFailure;
  parameters.value().filled = [&](std::size_t k) {
    sinkFailure = sink(k, destination);
    return !sinkFailure;
  };
  auto outcome = session.service->process(parameters.value());
  if (sinkFailure) return sinkFailure;
  if (outcome) return fault(Fault::interpolationFailed, {subject, outcome->message});
  return std::nullopt;
}

void endInterpolation(const InterpolationSession& session) { session.service->endSession(); }

}  // namespace vantera
