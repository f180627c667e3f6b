#include "motion/motion.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/parallel.h"
#include "frames/buffer.h"
#include "frames/streams.h"
#include "motion/measures.h"

namespace vantera {
namespace {

// A frame's weight map, allocated without throwing so that a size too large ends as a failure.
struct WeightMap {
  std::unique_ptr<float[]> values;
  std::size_t size = 0;

  std::span<float> view() { return {values.get(), size}; }
  std::span<const float> view() const { return {values.get(), size}; }
};

std::optional<WeightMap> allocateWeights(std::size_t size) {
  WeightMap map;
  map.values.reset(new (std::nothrow) float[size]);
  if (!map.values) return std::nullopt;
  map.size = size;
  return map;
}

// The frame held from one pair to the next: its buffer and its weight map.
struct HeldFrame {
  PixelBufferRef buffer;
  WeightMap weight;
};

void copyRows(const ByteString& frame, PixelBuffer& target) {
  std::byte* memory = baseAddress(target);
  const std::size_t rowBytes = std::size_t(target.width) * 4;
  parallelFor(target.height, 64, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) {
      std::memcpy(memory + std::size_t(y) * target.bytesPerRow, frame.data.get() + std::size_t(y) * rowBytes,
                  rowBytes);
    }
  });
}

// Measures pair `index` (held frame, current frame) and writes its line.
Status measurePair(std::int64_t index, const HeldFrame& previous, const PixelBuffer& current,
                   ImageAnalysis& analysis, int out) {
  auto outcome = analysis.analyse(*previous.buffer, current);
  if (const auto* error = std::get_if<AnalysisError>(&outcome))
    return Failure{1, "Vision: " + error->description};
  PairAnalysis& result = std::get<PairAnalysis>(outcome);
  PixelBuffer* flow = result.flow.get();
  if (flow == nullptr || flow->width < 1 || flow->height < 1 || baseAddress(*flow) == nullptr) {
    return Failure{1, noFlowMessage(index)};
  }
  const FlowField field{flow->width, flow->height, flow->bytesPerRow, baseAddress(*flow)};
  const FlowMeasures measures = flowMeasures(field, previous.weight.view(), current.width, current.height);

  const Translation translation = result.translation.value_or(Translation{});
  const std::string line = motionLine(index, measures, translation.tx, translation.ty) + '\n';
  return writeOut(out, std::as_bytes(std::span(line)));
}

}  // namespace

std::string noFlowMessage(std::int64_t index) {
  return "Kein optischer Fluss bei Frame " + std::to_string(index);
}

Status motion(std::int64_t width, std::int64_t height, ImageAnalysis& analysis,
              const MotionStreams& streams) {
  const auto frameBytes = frameByteCount(width, height, 4);
  if (!frameBytes) return Failure{1, noMemoryMessage};
  const auto pixels = std::size_t(width) * std::size_t(height);

  widenPipe(streams.in);
  std::optional<HeldFrame> previous;
  for (std::int64_t index = 0;; ++index) {
    auto read = readExactly(streams.in, *frameBytes);
    if (!read.ok()) return read.failure();
    if (!read.value()) return std::nullopt;
    const ByteString& frame = *read.value();

    auto made = buffer(pixelFormatBgra, width, height);
    if (!made.ok()) return made.failure();
    PixelBufferRef current = std::move(made.value());
    copyRows(frame, *current);

    if (previous) {
      if (auto failed = measurePair(index, *previous, *current, analysis, streams.out)) return failed;
    }

    auto weight = allocateWeights(pixels);
    if (!weight) return Failure{1, noMemoryMessage};
    frameWeight(frame.view(), width, height, weight->view());
    // The held buffer and map of the earlier frame are released here.
    previous = HeldFrame{std::move(current), std::move(*weight)};
  }
}

}  // namespace vantera
