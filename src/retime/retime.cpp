#include "retime/retime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frames/buffer.h"
#include "frames/interpolation_session.h"
#include "frames/streams.h"
#include "retime/frames_ahead.h"
#include "retime/frames_behind.h"
#include "retime/framing.h"
#include "retime/placement.h"
#include "retime/source_window.h"

namespace vantera {

namespace {

struct Run {
  const RetimePlan& plan;
  RenderContext& context;
  // Held once the session has started.
  std::optional<InterpolationSession> session{};
  Framing framing{};
  SourceWindow window{};
  FrameReader read{};
  std::int64_t requests = 0;
  // needed[p]: the lowest source frame that entries p and later ask for.
  std::vector<std::int64_t> needed{};
  // The source frames the service holds from the last request: its next frame, unchanged, and
  // the next frame of the following group, rendered ahead and announced with that request.
  std::optional<std::int64_t> nextHolds{};
  std::optional<std::int64_t> followingHolds{};
  // Whether work is overlapped at all: for frames small enough that a few more working frames
  // are cheap, with more than one core to overlap on.
  bool overlap = false;
  // Reads the input one frame ahead, where it does.
  const FramesAhead* ahead = nullptr;
  // Where the frames of a group of more than one entry are made, one after another, taken once (a
  // single entry is made in its source frame).
  PooledBuffer destination{};
};

// Frames up to this many pixels are read ahead and have the next group's pair made beside the
// current one; larger ones keep every core busy on their own.
constexpr std::int64_t lookAheadPixels = 2560 * 1440;

bool isInterpolated(const RetimeFrame& frame) { return frame.phase > 0; }

bool small(const RetimePlan& plan) {
  return plan.width <= lookAheadPixels / std::max<std::int64_t>(plan.height, 1);
}

std::vector<std::int64_t> neededFrames(const RetimePlan& plan) {
  std::vector<std::int64_t> needed(plan.frames.size() + 1, std::numeric_limits<std::int64_t>::max());
  for (std::size_t p = plan.frames.size(); p > 0; --p)
    needed[p - 1] = std::min(needed[p], plan.frames[p - 1].src);
  return needed;
}

// Moves the window to source frame `index` and renders it into `target`, unless the service
// holds it already (no target).
Status renderSource(Run& run, std::int64_t index, std::int64_t later, const PooledBuffer& target) {
  auto bytes = source(run.window, index, run.read, later);
  if (!bytes.ok()) return bytes.failure();
  if (!target) return std::nullopt;
  const Rect frame{0, 0, double(run.plan.width), double(run.plan.height)};
  return run.context.render(sourceImage(run.framing, **bytes.value()), *target, frame);
}

// A working buffer for a source frame, unless the service holds the frame already.
Status takeUnlessHeld(const Run& run, bool held, PooledBuffer& taken) {
  if (held) return std::nullopt;
  auto buffer = takeBuffer(*run.session);
  if (!buffer.ok()) return buffer.failure();
  taken = std::move(buffer.value());
  return std::nullopt;
}

// Whether the group after this one (entries from `after` on) continues it, taking frames src + 1
// and src + 2, so that its pair can be announced with this request. Only where the run overlaps
// work, when no later entry needs a frame that reading src + 2 drops, and when src + 2 can be read
// without waiting on the host, which may wait for this group's frames first.
bool announcesFollowing(const Run& run, std::size_t after, std::int64_t src) {
  if (!run.overlap) return false;
  if (src > std::numeric_limits<std::int64_t>::max() - 2 || run.needed[after] < src + 1) return false;
  const auto& frames = run.plan.frames;
  std::size_t j = after;
  while (j < frames.size() && !isInterpolated(frames[j]) && !std::isnan(frames[j].phase)) ++j;
  if (j == frames.size() || !isInterpolated(frames[j]) || frames[j].src != src + 1) return false;
  return run.window.nextToRead > src + 2 || (run.ahead != nullptr && run.ahead->ready());
}

// How many frames the plan reads: up to its largest source frame, and the one after it for an
// entry made between two frames.
std::int64_t framesRead(const RetimePlan& plan) {
  std::int64_t count = 0;
  for (const RetimeFrame& frame : plan.frames) {
    const bool pair = isInterpolated(frame) || std::isnan(frame.phase);
    const std::int64_t last =
        std::min(frame.src, std::numeric_limits<std::int64_t>::max() - 2) + (pair ? 1 : 0);
    count = std::max(count, last + 1);
  }
  return count;
}

Status interpolateGroup(Run& run, std::size_t first, std::size_t count) {
  const std::int64_t src = run.plan.frames[first].src;
  if (!run.session) return fault(Fault::noInterpolation);

  const std::int64_t later = run.needed[first + count];
  // The source frame is the last request's next one, and the next frame was rendered ahead with
  // the last request: the service holds them, the same bytes, not made again.
  const bool continues = run.nextHolds == src;
  const bool renderedAhead = continues && run.followingHolds == src + 1;
  // Frames held for a request that does not come go back before new ones are taken.
  if (run.nextHolds && !continues) releaseFrames(*run.session);
  run.nextHolds.reset();
  run.followingHolds.reset();
  PooledBuffer source;
  PooledBuffer next;
  if (auto failure = takeUnlessHeld(run, continues, source)) return failure;
  if (auto failure = takeUnlessHeld(run, renderedAhead, next)) return failure;
  if (auto failure = renderSource(run, src, later, source)) return failure;
  if (src == std::numeric_limits<std::int64_t>::max()) {
    return fault(Fault::sourceEnds, {std::to_string(std::uint64_t(src) + 1)});
  }
  if (auto failure = renderSource(run, src + 1, later, next)) return failure;
  // A frame that cannot be had ahead is left to the next group, which fails on it in turn.
  PooledBuffer following;
  if (announcesFollowing(run, first + count, src)) {
    auto taken = takeBuffer(*run.session);
    if (taken.ok() && !renderSource(run, src + 2, later, taken.value())) following = std::move(taken.value());
  }
  const bool announces = bool(following);

  PixelBuffer* destination = nullptr;
  if (count > 1) {
    if (auto failure = takeUnlessHeld(run, bool(run.destination), run.destination)) return failure;
    destination = run.destination.get();
  }
  std::vector<double> phases;
  for (std::size_t k = 0; k < count; ++k) phases.push_back(run.plan.frames[first + k].phase);
  // Each frame is written as soon as it is made, so a group of any length holds one.
  const PhaseSink emit = [&](std::size_t k, PixelBuffer& frame) {
    const RetimeFrame& entry = run.plan.frames[first + k];
    return emitBuffer(run.framing, frame, entry.tx, entry.ty);
  };
  if (auto failure =
          interpolateEach(*run.session, std::move(source), std::move(next), run.requests, phases, destination,
                          "Frame " + std::to_string(src), emit, std::move(following))) {
    return failure;
  }
  run.nextHolds = src + 1;
  if (announces) run.followingHolds = src + 2;
  return std::nullopt;
}

// Emits every entry of the plan in order.
Status emitEntries(Run& run) {
  std::size_t i = 0;
  while (i < run.plan.frames.size()) {
    const RetimeFrame& entry = run.plan.frames[i];
    if (!isInterpolated(entry) && !std::isnan(entry.phase)) {
      auto bytes = source(run.window, entry.src, run.read, run.needed[i + 1]);
      if (!bytes.ok()) return bytes.failure();
      if (auto failure = emitSource(run.framing, *bytes.value(), entry.tx, entry.ty)) return failure;
      ++i;
      continue;
    }
    std::size_t count = 1;
    while (i + count < run.plan.frames.size() && run.plan.frames[i + count].src == entry.src &&
           isInterpolated(run.plan.frames[i + count])) {
      ++count;
    }
    if (auto failure = interpolateGroup(run, i, count)) return failure;
    ++run.requests;
    i += count;
  }
  return std::nullopt;
}

}  // namespace

Status retime(const RetimePlan& plan, FrameInterpolation& interpolation, RenderContext& context,
              const RetimeStreams& streams, const WorkPool& pool) {
  const auto frameBytes = frameByteCount(plan.width, plan.height, 8);
  // The RGBA16 frames of the run, read in and written out; declared first, as every stage below
  // passes them on (see PIPELINE.md).
  const FramePool<ByteString> streamFrames;
  Run run{plan, context};
  run.needed = neededFrames(plan);
  run.window.framesEmpty = frameBytes && *frameBytes <= 0;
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
    auto session = startInterpolation(interpolation, plan.width, plan.height);
    if (!session.ok()) return session.failure();
    run.session = std::move(session.value());
    run.framing.pixelFormat = run.session->config.format;
    run.framing.rowAlignment = run.session->config.rowAlignment;
  }

  widenPipe(streams.in);
  widenPipe(streams.out);
  // The frames are read one ahead, so that the host makes the next while the current ones are
  // worked on.
  run.overlap = small(plan) && pool.threads() > 1;
  std::optional<FramesAhead> ahead;
  if (frameBytes && *frameBytes > 0 && run.overlap) {
    ahead.emplace(streams.in, *frameBytes, framesRead(plan), streamFrames, pool);
    run.ahead = &*ahead;
  }
  // ... and written one behind, so that the host takes a frame while the next is made.
  std::optional<FramesBehind> behind;
  if (run.overlap) {
    behind.emplace(streams.out, streams.progress, streamFrames, pool);
    run.framing.behind = &*behind;
  }
  const auto readFrame = [&]() -> Result<std::optional<PooledBytes>> {
    // A frame whose byte count does not fit 64 bits can never be held.
    if (!frameBytes) return fault(Fault::noMemory);
    if (ahead) return ahead->next();
    return readPooled(streams.in, *frameBytes, streamFrames);
  };
  // Once the input has ended or failed, every later read answers the same: a frame read ahead
  // may meet the end first, and the group that needs it reports it as its own.
  run.read = [readFrame, ended = false,
              failure = std::optional<Failure>()]() mutable -> Result<std::optional<PooledBytes>> {
    if (failure) return *failure;
    if (ended) return std::optional<PooledBytes>();
    auto frame = readFrame();
    if (!frame.ok()) {
      failure = frame.failure();
    } else if (!frame.value()) {
      ended = true;
    }
    return frame;
  };

  // Every frame made is written before the run ends, also when a later one fails; a write that
  // failed came first.
  const Status made = emitEntries(run);
  if (behind) {
    if (auto failure = behind->finish()) return failure;
  }
  if (made) return made;
  if (run.session) endInterpolation(*run.session);
  return std::nullopt;
}

}  // namespace vantera
