#include "pairs/pairs.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frames/buffer.h"
#include "frames/interpolation_session.h"
#include "frames/load.h"
#include "frames/rgba16.h"
#include "frames/streams.h"
#include "pairs/output_file.h"

namespace vantera {
namespace {

struct Run {
  const Order& order;
  const InterpolationSession& session;
  RenderContext& context;
  ImageFiles& images;
  const WorkPool& pool;
  int outFd;
  // The last job's frame b, kept so that a job starting from the same picture can say so.
  PixelBufferRef previousNext;
};

bool samePixels(const PixelBuffer& a, const PixelBuffer& b) {
  const std::size_t rowBytes = std::size_t(a.width) * 8;
  for (std::int64_t y = 0; y < a.height; ++y) {
    if (std::memcmp(baseAddress(a) + std::size_t(y) * a.bytesPerRow,
                    baseAddress(b) + std::size_t(y) * b.bytesPerRow, rowBytes) != 0) {
      return false;
    }
  }
  return true;
}

// The frames of `destinations` as concatenated RGBA16 frames, in order. Each buffer is released
// once converted, so the output grows while the buffers go.
Result<ByteString> assemble(std::vector<PixelBufferRef>& destinations, std::int64_t width,
                            std::int64_t height, const WorkPool& pool) {
  const auto frameBytes = frameByteCount(width, height, 8);
  std::int64_t total = 0;
  if (!frameBytes || __builtin_mul_overflow(*frameBytes, std::int64_t(destinations.size()), &total)) {
    return failed(noMemoryMessage);
  }
  ByteString output = allocateBytes(std::size_t(total));
  if (!output.data) return failed(noMemoryMessage);
  std::size_t offset = 0;
  for (auto& destination : destinations) {
    auto frame = raw(*destination, pool);
    if (!frame.ok()) return frame.failure();
    std::memcpy(output.data.get() + offset, frame.value().data.get(), frame.value().size);
    offset += frame.value().size;
    destination.reset();
  }
  return output;
}

Status runJob(Run& run, std::size_t n) {
  const Job& job = run.order.jobs[n];
  const std::int64_t width = run.order.width;
  const std::int64_t height = run.order.height;
  const std::string index = std::to_string(n);

  auto sourceBuffer = vantera::sourceBuffer(run.session);
  if (!sourceBuffer.ok()) return sourceBuffer.failure();
  auto nextBuffer = vantera::sourceBuffer(run.session);
  if (!nextBuffer.ok()) return nextBuffer.failure();
  if (auto failure = load(run.images, job.a, *sourceBuffer.value(), run.context, width, height))
    return failure;
  if (auto failure = load(run.images, job.b, *nextBuffer.value(), run.context, width, height)) return failure;

  // A series of jobs over consecutive frames: the service need not look at the same picture twice.
  const bool continues = run.previousNext && samePixels(*run.previousNext, *sourceBuffer.value());
  PixelBuffer& source = continues ? *run.previousNext : *sourceBuffer.value();
  auto destinations = interpolate(run.session, source, *nextBuffer.value(), std::int64_t(n), job.phases,
                                  "Auftrag " + index, continues);
  if (!destinations.ok()) return destinations.failure();

  sourceBuffer.value().reset();
  run.previousNext = std::move(nextBuffer.value());
  auto output = assemble(destinations.value(), width, height, run.pool);
  if (!output.ok()) return output.failure();
  if (!replaceFile(job.out, output.value().view())) return failed("Bild nicht geschrieben: " + job.out);
  // The host may use the file as soon as it reads this line; a line it cannot get is a failure.
  const std::string done = "done " + index + "\n";
  return writeOut(run.outFd, std::as_bytes(std::span(done)));
}

}  // namespace

Status runOrder(const Order& order, FrameInterpolation& processor, RenderContext& context, ImageFiles& images,
                const WorkPool& pool, int outFd) {
  const auto session = startInterpolation(processor, order.width, order.height);
  if (!session.ok()) return session.failure();
  Run run{order, session.value(), context, images, pool, outFd, nullptr};
  for (std::size_t n = 0; n < order.jobs.size(); ++n) {
    if (auto failure = runJob(run, n)) return failure;
  }
  endInterpolation(session.value());
  return std::nullopt;
}

}  // namespace vantera
