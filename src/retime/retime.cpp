#include "retime/retime.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frames/buffer.h"
#include "frames/streams.h"
#include "retime/framing.h"
#include "retime/placement.h"
#include "retime/source_window.h"

namespace vantera {

namespace {

struct Run {
  const RetimePlan& plan;
  FrameInterpolation& interpolator;
  RenderContext& context;
  // Held once the session has started.
  std::optional<InterpolationConfig> config;
  Framing framing;
  SourceWindow window;
  FrameReader read;
  std::int64_t requests = 0;
};

bool isInterpolated(const RetimeFrame& frame) { return frame.phase > 0; }

Status renderSource(Run& run, std::int64_t index, PixelBuffer& target) {
  auto bytes = source(run.window, index, run.read);
  if (!bytes.ok()) return bytes.failure();
  const Rect frame{0, 0, double(run.plan.width), double(run.plan.height)};
  run.context.render(sourceImage(run.framing, *bytes.value()), target, frame, ColorSpace::linearSrgb);
  return std::nullopt;
}

Status interpolateGroup(Run& run, std::size_t first, std::size_t count) {
  const std::int64_t src = run.plan.frames[first].src;
  if (!run.config) return Failure{1, "Keine Interpolation eingerichtet"};
  const InterpolationConfig& config = *run.config;
  const auto width = run.plan.width;
  const auto height = run.plan.height;
  const auto format = run.framing.pixelFormat;
  const Failure refused{1, "Parameter für Frame " + std::to_string(src) + " ungültig"};

  auto sourceBuffer = buffer(config.sourcePixelBufferAttributes, format, width, height);
  if (!sourceBuffer.ok()) return sourceBuffer.failure();
  auto nextBuffer = buffer(config.sourcePixelBufferAttributes, format, width, height);
  if (!nextBuffer.ok()) return nextBuffer.failure();
  if (auto failure = renderSource(run, src, *sourceBuffer.value())) return failure;
  if (src == std::numeric_limits<std::int64_t>::max()) {
    return Failure{1, "Quelle endet vor Frame " + std::to_string(std::uint64_t(src) + 1)};
  }
  if (auto failure = renderSource(run, src + 1, *nextBuffer.value())) return failure;

  std::int64_t base = 0;
  if (__builtin_mul_overflow(run.requests, std::int64_t(10000), &base)) return refused;
  auto sourceFrame = run.interpolator.makeFrame(*sourceBuffer.value(), {base, 1000});
  auto nextFrame = run.interpolator.makeFrame(*nextBuffer.value(), {base + 1000, 1000});
  if (!sourceFrame || !nextFrame) return refused;

  std::vector<PixelBufferRef> destinations;
  for (std::size_t k = 0; k < count; ++k) {
    auto destination = buffer(config.destinationPixelBufferAttributes, format, width, height);
    if (!destination.ok()) return destination.failure();
    destinations.push_back(std::move(destination.value()));
  }
  std::vector<ProcessorFrame> destinationFrames;
  std::vector<float> phases;
  for (std::size_t k = 0; k < count; ++k) {
    const double phase = run.plan.frames[first + k].phase;
    // A phase whose time cannot be formed (not finite, beyond 64 bits) refuses the request.
    const auto time = destinationTimeValue(base, phase);
    if (!time) return refused;
    auto frame = run.interpolator.makeFrame(*destinations[k], {*time, 1000});
    if (!frame) return refused;
    destinationFrames.push_back(*frame);
    phases.push_back(float(phase));
  }

  auto parameters = run.interpolator.makeParameters(*sourceFrame, *nextFrame, std::move(phases), 1,
                                                    std::move(destinationFrames));
  if (!parameters) return refused;

  const auto error = processAndWait(run.interpolator, *parameters);
  if (error) {
    return Failure{
        1, "Interpolation fehlgeschlagen bei Frame " + std::to_string(src) + ": " + error->description};
  }

  for (std::size_t k = 0; k < count; ++k) {
    const RetimeFrame& entry = run.plan.frames[first + k];
    if (auto failure = emitBuffer(run.framing, *destinations[k], entry.tx, entry.ty)) return failure;
  }
  return std::nullopt;
}

}  // namespace

Status retime(const RetimePlan& plan, FrameInterpolation& interpolator, RenderContext& context,
              const RetimeStreams& streams) {
  const auto frameBytes = frameByteCount(plan.width, plan.height, 8);
  Run run{plan, interpolator, context, std::nullopt, {}, {}, {}, 0};
  run.framing.width = plan.width;
  run.framing.height = plan.height;
  run.framing.zoom = effectiveZoom(plan.zoom);
  run.framing.context = &context;
  run.framing.outFd = streams.out;
  run.framing.progressFd = streams.progress;

  bool interpolating = false;
  for (const RetimeFrame& frame : plan.frames) interpolating = interpolating || isInterpolated(frame);

  if (interpolating) {
    if (!interpolator.isSupported()) return Failure{2, unavailableMessage};
    run.config = interpolator.configure(plan.width, plan.height, false, 2, interpolator.defaultRevision());
    if (!run.config) return Failure{2, sizeRefusedMessage(plan.width, plan.height)};
    // A session that does not start ends the run here, so a config held means a session.
    if (auto error = interpolator.startSession(*run.config)) {
      return Failure{1, "Sitzung nicht gestartet: " + error->description};
    }
    const auto& formats = run.config->supportedPixelFormats;
    run.framing.pixelFormat = formats.empty() ? pixelFormatRgbaHalf : formats.front();
    run.framing.outAttributes = run.config->destinationPixelBufferAttributes;
  }

  widenPipe(streams.in);
  widenPipe(streams.out);
  run.read = [&]() -> Result<std::optional<ByteString>> {
    // A frame whose byte count does not fit 64 bits can never be held.
    if (!frameBytes) return Failure{1, noMemoryMessage};
    return readExactly(streams.in, *frameBytes);
  };

  std::size_t i = 0;
  while (i < plan.frames.size()) {
    const RetimeFrame& entry = plan.frames[i];
    if (!isInterpolated(entry) && !std::isnan(entry.phase)) {
      auto bytes = source(run.window, entry.src, run.read);
      if (!bytes.ok()) return bytes.failure();
      if (auto failure = emitSource(run.framing, *bytes.value(), entry.tx, entry.ty)) return failure;
      ++i;
      continue;
    }
    std::size_t count = 1;
    while (i + count < plan.frames.size() && plan.frames[i + count].src == entry.src &&
           isInterpolated(plan.frames[i + count])) {
      ++count;
    }
    if (auto failure = interpolateGroup(run, i, count)) return failure;
    ++run.requests;
    i += count;
  }
  if (run.config) interpolator.endSession();
  return std::nullopt;
}

}  // namespace vantera
