#include "motion/motion.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/background.h"
#include "base/parallel.h"
#include "frames/buffer.h"
#include "frames/streams.h"
#include "motion/measures.h"

namespace vantera {
namespace {

// A frame's weight map, allocated without throwing so that a size too large ends as a failure.
struct WeightMap {
  std::unique_ptr<float[]> values;
  std::int64_t width = 0;
  std::int64_t height = 0;

  PlaneView<float> view() const { return packedPlane(values.get(), width, height); }
};

std::optional<WeightMap> allocateWeights(std::int64_t width, std::int64_t height) {
  WeightMap map;
  map.values.reset(new (std::nothrow) float[std::size_t(width) * std::size_t(height)]);
  if (!map.values) return std::nullopt;
  map.width = width;
  map.height = height;
  return map;
}

// One frame as the pairs need it: what the analysis prepared of it and its weight map. Three
// take turns: the two of the pair being measured and the next one being read.
struct HeldFrame {
  std::unique_ptr<AnalysisFrame> prepared;
  WeightMap weight;
};

void copyRows(const PlaneView<const std::byte>& frame, PixelBuffer& target, const WorkPool& pool) {
  const auto rows = planeOf<std::byte>(target);
  const std::size_t rowBytes = std::size_t(target.width) * 4;
  pool.parallelFor(target.height, 64, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) std::memcpy(rows.row(y), frame.row(y), rowBytes);
  });
}

// The memory one run reuses for every frame: the frame buffer, the bytes read when its rows are
// padded (packed rows are read straight into it), and a pipe whose write end calls off a read
// that waits for input.
struct Reading {
  int in = 0;
  ByteString bytes;
  PixelBufferRef buffer;
  int cancel[2] = {-1, -1};

  ~Reading() {
    for (const int fd : cancel) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Reads the next frame into `frame`: true when one was read, false at a clean end of input.
Result<bool> readFrame(Reading& reading, ImageAnalysis& analysis, HeldFrame& frame, const WorkPool& pool) {
  PixelBuffer& buffer = *reading.buffer;
  // Rows without padding are read straight into the buffer; padded ones through `bytes`.
  std::span<std::byte> packed = reading.bytes.view();
  if (!reading.bytes.data) {
    packed = {baseAddress(buffer), std::size_t(buffer.width) * 4 * std::size_t(buffer.height)};
  }
  auto read = readExactlyInto(reading.in, packed, reading.cancel[0]);
  const PlaneView<const std::byte> frameRows =
      packedPlane<const std::byte>(packed.data(), buffer.width, buffer.height, 4);
  if (reading.bytes.data) {
    if (read.ok() && read.value()) copyRows(frameRows, buffer, pool);
  }
  if (!read.ok() || !read.value()) return read;
  // The weight map is made beside the analysis's own preparation of the frame.
  Status preparation;
  pool.both([&] { frameWeight(frameRows, frame.weight.view(), pool); },
            [&] { preparation = analysis.prepare(buffer, frame.prepared); });
  if (preparation) return fault(Fault::vision, {preparation->message});
  return true;
}

// Measures pair `index` (earlier frame, later frame) and writes its line.
Status measurePair(std::int64_t index, const HeldFrame& earlier, const HeldFrame& later,
                   ImageAnalysis& analysis, const WorkPool& pool, int out) {
  auto outcome = analysis.analyse(*earlier.prepared, *later.prepared);
  if (!outcome.ok()) return fault(Fault::vision, {outcome.failure().message});
  PairAnalysis& result = outcome.value();
  PixelBuffer* flow = result.flow.get();
  if (flow == nullptr || flow->width < 1 || flow->height < 1 || baseAddress(*flow) == nullptr) {
    return fault(Fault::noFlow, {std::to_string(index)});
  }
  const FlowMeasures measures = flowMeasures(planeOf<const std::byte>(*flow), earlier.weight.view(), pool);

  // A pair without a registration prints what a translation of 0 does: the motion to the right
  // is that translation negated, -0.0, the motion downwards 0.0.
  const Translation translation = result.translation.value_or(Translation{-0.0, 0.0});
  const std::string line = motionLine(index, measures, translation.right, translation.down) + '\n';
  return writeOut(out, std::as_bytes(std::span(line)));
}

}  // namespace

Status motion(std::int64_t width, std::int64_t height, ImageAnalysis& analysis, const MotionStreams& streams,
              const WorkPool& pool) {
  const auto frameBytes = frameByteCount(width, height, 4);
  if (!frameBytes) return fault(Fault::noMemory);

  // Everything a run holds is allocated here, once.
  Reading reading;
  reading.in = streams.in;
  auto made = buffer(pixelFormatBgra, width, height);
  if (!made.ok()) return made.failure();
  reading.buffer = std::move(made.value());
  if (reading.buffer->bytesPerRow != std::size_t(width) * 4) {
    reading.bytes = allocateBytes(std::size_t(*frameBytes));
    if (!reading.bytes.data) return fault(Fault::noMemory);
  }
  std::array<HeldFrame, 3> frames;
  for (HeldFrame& frame : frames) {
    auto weight = allocateWeights(width, height);
    if (!weight) return fault(Fault::noMemory);
    frame.weight = std::move(*weight);
  }
  if (::pipe2(reading.cancel, O_CLOEXEC) != 0) reading.cancel[0] = reading.cancel[1] = -1;

  widenPipe(streams.in);
  auto first = readFrame(reading, analysis, frames[0], pool);
  if (!first.ok()) return first.failure();
  if (!first.value()) return std::nullopt;
  // The next frame is read and prepared on a worker while a pair is measured. Without a way to
  // call off a waiting read (no pipe to be had), frames are read one after the other, each when
  // it is wanted.
  std::optional<Background> reader;
  if (reading.cancel[1] >= 0) reader.emplace(pool);
  Result<bool> nextRead = false;
  std::function<void()> deferred;
  const auto readInto = [&](std::int64_t index) {
    std::function<void()> task = [&reading, &analysis, &frame = frames[std::size_t(index % 3)], &pool,
                                  &nextRead] { nextRead = readFrame(reading, analysis, frame, pool); };
    if (reader) {
      reader->start(std::move(task));
    } else {
      deferred = std::move(task);
    }
  };
  const auto collect = [&] {
    if (reader) {
      reader->wait();
    } else {
      std::exchange(deferred, nullptr)();
    }
    return std::move(nextRead);
  };
  readInto(1);
  for (std::int64_t index = 1;; ++index) {
    auto read = collect();
    if (!read.ok()) return read.failure();
    if (!read.value()) return std::nullopt;
    readInto(index + 1);
    if (auto failed = measurePair(index, frames[std::size_t((index - 1) % 3)], frames[std::size_t(index % 3)],
                                  analysis, pool, streams.out)) {
      if (reader) {
        const char stop = 1;
        while (::write(reading.cancel[1], &stop, 1) < 0 && errno == EINTR) {
        }
        // Waits for the read, whose frame is not wanted any more.
        reader.reset();
      }
      return failed;
    }
  }
}

}  // namespace vantera
