#include "pairs/pairs.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/pixel_buffer.h"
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
  // The last job's frame b, which the service keeps as well, so that a job starting from the same
  // picture can continue from it.
  PooledBuffer previousNext;
};

bool samePixels(const PixelBuffer& a, const PixelBuffer& b) {
  const std::size_t rowBytes = std::size_t(a.width) * 8;
  const auto rowsA = planeOf<const std::byte>(a);
  const auto rowsB = planeOf<const std::byte>(b);
  for (std::int64_t y = 0; y < a.height; ++y) {
    if (std::memcmp(rowsA.row(y), rowsB.row(y), rowBytes) != 0) return false;
  }
  return true;
}

Status runJob(Run& run, std::size_t n) {
  const Job& job = run.order.jobs[n];
  const std::int64_t width = run.order.width;
  const std::int64_t height = run.order.height;
  const std::string index = std::to_string(n);

  auto source = takeBuffer(run.session);
  if (!source.ok()) return source.failure();
  auto next = takeBuffer(run.session);
  if (!next.ok()) return next.failure();
  if (auto failure = load(run.images, job.a, *source.value(), run.context, width, height)) return failure;
  if (auto failure = load(run.images, job.b, *next.value(), run.context, width, height)) return failure;

  // A series of jobs over consecutive frames: the service need not look at the same picture twice.
  if (run.previousNext && samePixels(*run.previousNext, *source.value())) source.value() = {};
  run.previousNext = next.value().share();
  // Each frame goes into the file as soon as it is made, so a job of any length holds one; the
  // file is opened with the first frame, after the request was accepted.
  const Failure notWritten = fault(Fault::imageNotWritten, {job.out});
  std::optional<OutputFile> file;
  const PhaseSink write = [&](std::size_t, PixelBuffer& frame) -> Status {
    auto bytes = rawInPlace(frame, run.pool);
    if (!bytes.ok()) return bytes.failure();
    if (!file) file.emplace(job.out);
    if (!file->write(bytes.value())) return notWritten;
    return std::nullopt;
  };
  auto destination = takeBuffer(run.session);
  if (!destination.ok()) return destination.failure();
  if (auto failure =
          interpolateEach(run.session, std::move(source.value()), std::move(next.value()), std::int64_t(n),
                          job.phases, destination.value().get(), "Auftrag " + index, write)) {
    return failure;
  }
  destination.value() = {};
  if (!file) file.emplace(job.out);
  if (!file->finish()) return notWritten;
  // The host may use the file as soon as it reads this line; a line it cannot get is a failure.
  const std::string done = "done " + index + "\n";
  return writeOut(run.outFd, std::as_bytes(std::span(done)));
}

}  // namespace

Status runOrder(const Order& order, FrameInterpolation& interpolation, RenderContext& context,
                ImageFiles& images, const WorkPool& pool, int outFd) {
  const auto session = startInterpolation(interpolation, order.width, order.height);
  if (!session.ok()) return session.failure();
  Run run{order, session.value(), context, images, pool, outFd, {}};
  for (std::size_t n = 0; n < order.jobs.size(); ++n) {
    if (auto failure = runJob(run, n)) return failure;
  }
  endInterpolation(session.value());
  return std::nullopt;
}

}  // namespace vantera
