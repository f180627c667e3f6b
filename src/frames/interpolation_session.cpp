#include "frames/interpolation_session.h"

#include <utility>

#include "frames/buffer.h"

namespace vantera {
namespace {

// Each request sits on its own ten seconds of the timeline [timescale 1000].
constexpr std::int64_t requestStretch = 10000;

}  // namespace

Result<InterpolationSession> startInterpolation(FrameInterpolation& service, std::int64_t width,
                                                std::int64_t height) {
  if (!service.isSupported()) return unsupported(unavailableMessage);
  auto config = service.configure(width, height, false, 2, service.defaultRevision());
  if (!config) return unsupported(sizeRefusedMessage(width, height));
  if (auto error = service.startSession(*config)) {
    return failed("Sitzung nicht gestartet: " + error->description);
  }
  const auto& formats = config->supportedPixelFormats;
  const PixelFormat format = formats.empty() ? pixelFormatRgbaHalf : formats.front();
  return InterpolationSession{&service, std::move(*config), format};
}

Result<PixelBufferRef> sourceBuffer(const InterpolationSession& session) {
  return buffer(session.config.sourcePixelBufferAttributes, session.format, session.config.width,
                session.config.height);
}

Result<std::vector<PixelBufferRef>> interpolate(const InterpolationSession& session, PixelBuffer& source,
                                                PixelBuffer& next, std::int64_t request,
                                                std::span<const double> phases, const std::string& subject) {
  FrameInterpolation& service = *session.service;
  const Failure refused = failed("Parameter für " + subject + " ungültig");

  std::int64_t base = 0;
  if (__builtin_mul_overflow(request, requestStretch, &base)) return refused;
  const auto sourceFrame = service.makeFrame(source, {base, 1000});
  const auto nextFrame = service.makeFrame(next, {base + 1000, 1000});
  if (!sourceFrame || !nextFrame) return refused;

  std::vector<PixelBufferRef> destinations;
  destinations.reserve(phases.size());
  for (std::size_t k = 0; k < phases.size(); ++k) {
    auto destination = buffer(session.config.destinationPixelBufferAttributes, session.format,
                              session.config.width, session.config.height);
    if (!destination.ok()) return destination.failure();
    destinations.push_back(std::move(destination.value()));
  }
  std::vector<ProcessorFrame> destinationFrames;
  std::vector<float> requested;
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const auto time = destinationTimeValue(base, phases[k]);
    if (!time) return refused;
    const auto frame = service.makeFrame(*destinations[k], {*time, 1000});
    if (!frame) return refused;
    destinationFrames.push_back(*frame);
    requested.push_back(float(phases[k]));
  }
  const auto parameters =
      service.makeParameters(*sourceFrame, *nextFrame, std::move(requested), 1, std::move(destinationFrames));
  if (!parameters) return refused;

  if (const auto error = processAndWait(service, *parameters)) {
    return failed("Interpolation fehlgeschlagen bei " + subject + ": " + error->description);
  }
  return destinations;
}

void endInterpolation(const InterpolationSession& session) { session.service->endSession(); }

}  // namespace vantera
