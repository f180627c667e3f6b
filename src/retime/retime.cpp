#include "retime/retime.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frames/buffer.h"
#include "frames/interpolation_session.h"
#include "frames/streams.h"
#include "retime/framing.h"
#include "retime/placement.h"
#include "retime/source_window.h"

namespace vantera {

namespace {

struct Run {
  const RetimePlan& plan;
  RenderContext& context;
  // Held once the session has started.
  std::optional<InterpolationSession> session;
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
  return run.context.render(sourceImage(run.framing, *bytes.value()), target, frame);
}

Status interpolateGroup(Run& run, std::size_t first, std::size_t count) {
  const std::int64_t src = run.plan.frames[first].src;
  if (!run.session) return failed("Keine Interpolation eingerichtet");

  auto sourceBuffer = vantera::sourceBuffer(*run.session);
  if (!sourceBuffer.ok()) return sourceBuffer.failure();
  auto nextBuffer = vantera::sourceBuffer(*run.session);
  if (!nextBuffer.ok()) return nextBuffer.failure();
  if (auto failure = renderSource(run, src, *sourceBuffer.value())) return failure;
  if (src == std::numeric_limits<std::int64_t>::max()) {
    return failed("Quelle endet vor Frame " + std::to_string(std::uint64_t(src) + 1));
  }
  if (auto failure = renderSource(run, src + 1, *nextBuffer.value())) return failure;

  std::vector<double> phases;
  for (std::size_t k = 0; k < count; ++k) phases.push_back(run.plan.frames[first + k].phase);
  auto destinations = interpolate(*run.session, *sourceBuffer.value(), *nextBuffer.value(), run.requests,
                                  phases, "Frame " + std::to_string(src));
  if (!destinations.ok()) return destinations.failure();

  for (std::size_t k = 0; k < count; ++k) {
    const RetimeFrame& entry = run.plan.frames[first + k];
    if (auto failure = emitBuffer(run.framing, *destinations.value()[k], entry.tx, entry.ty)) return failure;
  }
  return std::nullopt;
}

}  // namespace

Status retime(const RetimePlan& plan, FrameInterpolation& interpolator, RenderContext& context,
              const RetimeStreams& streams, const WorkPool& pool) {
  const auto frameBytes = frameByteCount(plan.width, plan.height, 8);
  Run run{plan, context, std::nullopt, {}, {}, {}, 0};
  run.framing.width = plan.width;
  run.framing.height = plan.height;
  run.framing.zoom = effectiveZoom(plan.zoom);
  run.framing.context = &context;
  run.framing.pool = &pool;
  run.framing.outFd = streams.out;
  run.framing.progressFd = streams.progress;

  bool interpolating = false;
  for (const RetimeFrame& frame : plan.frames) interpolating = interpolating || isInterpolated(frame);

  if (interpolating) {
    auto session = startInterpolation(interpolator, plan.width, plan.height);
    if (!session.ok()) return session.failure();
    run.session = session.value();
    run.framing.pixelFormat = run.session->config.format;
    run.framing.rowAlignment = run.session->config.rowAlignment;
  }

  widenPipe(streams.in);
  widenPipe(streams.out);
  run.read = [&]() -> Result<std::optional<ByteString>> {
    // A frame whose byte count does not fit 64 bits can never be held.
    if (!frameBytes) return failed(noMemoryMessage);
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
  if (run.session) endInterpolation(*run.session);
  return std::nullopt;
}

}  // namespace vantera
