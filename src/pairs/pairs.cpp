#include "pairs/pairs.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frames/buffer.h"
#include "frames/load.h"
#include "frames/rgba16.h"
#include "frames/streams.h"
#include "pairs/output_file.h"

namespace vantera {
namespace {

// Each job sits on its own ten seconds of the timeline [timescale 1000].
constexpr std::int64_t jobStretch = 10000;

struct Run {
  const Order& order;
  FrameInterpolation& processor;
  RenderContext& context;
  const InterpolationConfig& config;
  PixelFormat format;
  int outFd;
};

// The frames of `destinations` as concatenated RGBA16 frames, in order. Each buffer is released
// once converted, so the output grows while the buffers go.
Result<ByteString> assemble(std::vector<PixelBufferRef>& destinations, std::int64_t width,
                            std::int64_t height) {
  const auto frameBytes = frameByteCount(width, height, 8);
  std::int64_t total = 0;
  if (!frameBytes || __builtin_mul_overflow(*frameBytes, std::int64_t(destinations.size()), &total)) {
    return Failure{1, noMemoryMessage};
  }
  ByteString output = allocateBytes(std::size_t(total));
  if (!output.data) return Failure{1, noMemoryMessage};
  std::size_t offset = 0;
  for (auto& destination : destinations) {
    auto frame = raw(*destination);
    if (!frame.ok()) return frame.failure();
    std::memcpy(output.data.get() + offset, frame.value().data.get(), frame.value().size);
    offset += frame.value().size;
    destination.reset();
  }
  return output;
}

Status runJob(const Run& run, std::size_t n) {
  const Job& job = run.order.jobs[n];
  const std::int64_t width = run.order.width;
  const std::int64_t height = run.order.height;
  const std::string index = std::to_string(n);
  const Failure refused{1, "Parameter für Auftrag " + index + " ungültig"};

  auto sourceBuffer = buffer(run.config.sourcePixelBufferAttributes, run.format, width, height);
  if (!sourceBuffer.ok()) return sourceBuffer.failure();
  auto nextBuffer = buffer(run.config.sourcePixelBufferAttributes, run.format, width, height);
  if (!nextBuffer.ok()) return nextBuffer.failure();
  if (auto failure = load(job.a, *sourceBuffer.value(), run.context, width, height)) return failure;
  if (auto failure = load(job.b, *nextBuffer.value(), run.context, width, height)) return failure;

  const std::int64_t base = std::int64_t(n) * jobStretch;
  const auto sourceFrame = run.processor.makeFrame(*sourceBuffer.value(), {base, 1000});
  const auto nextFrame = run.processor.makeFrame(*nextBuffer.value(), {base + 1000, 1000});
  if (!sourceFrame || !nextFrame) return refused;

  std::vector<PixelBufferRef> destinations;
  destinations.reserve(job.phases.size());
  for (std::size_t i = 0; i < job.phases.size(); ++i) {
    auto destination = buffer(run.config.destinationPixelBufferAttributes, run.format, width, height);
    if (!destination.ok()) return destination.failure();
    destinations.push_back(std::move(destination.value()));
  }
  std::vector<ProcessorFrame> destinationFrames;
  std::vector<float> phases;
  for (std::size_t i = 0; i < job.phases.size(); ++i) {
    // A phase whose time cannot be formed (not finite, beyond 64 bits) refuses the request.
    const auto time = destinationTimeValue(base, job.phases[i]);
    if (!time) return refused;
    const auto frame = run.processor.makeFrame(*destinations[i], {*time, 1000});
    if (!frame) return refused;
    destinationFrames.push_back(*frame);
    phases.push_back(float(job.phases[i]));
  }
  const auto parameters = run.processor.makeParameters(*sourceFrame, *nextFrame, std::move(phases), 1,
                                                       std::move(destinationFrames));
  if (!parameters) return refused;

  const auto error = processAndWait(run.processor, *parameters);
  if (error)
    return Failure{1, "Interpolation fehlgeschlagen bei Auftrag " + index + ": " + error->description};

  sourceBuffer.value().reset();
  nextBuffer.value().reset();
  auto output = assemble(destinations, width, height);
  if (!output.ok()) return output.failure();
  if (!replaceFile(job.out, output.value().view())) return Failure{1, "Bild nicht geschrieben: " + job.out};
  // The host may use the file as soon as it reads this line; a line it cannot get is a failure.
  const std::string done = "done " + index + "\n";
  return writeOut(run.outFd, std::as_bytes(std::span(done)));
}

}  // namespace

Status runOrder(const Order& order, FrameInterpolation& processor, RenderContext& context, int outFd) {
  if (!processor.isSupported()) return Failure{2, unavailableMessage};
  const auto config = processor.configure(order.width, order.height, false, 2, processor.defaultRevision());
  if (!config) return Failure{2, sizeRefusedMessage(order.width, order.height)};
  const auto& formats = config->supportedPixelFormats;
  const PixelFormat format = formats.empty() ? pixelFormatRgbaHalf : formats.front();
  if (auto error = processor.startSession(*config)) {
    return Failure{1, "Sitzung nicht gestartet: " + error->description};
  }
  const Run run{order, processor, context, *config, format, outFd};
  for (std::size_t n = 0; n < order.jobs.size(); ++n) {
    if (auto failure = runJob(run, n)) return failure;
  }
  processor.endSession();
  return std::nullopt;
}

}  // namespace vantera
