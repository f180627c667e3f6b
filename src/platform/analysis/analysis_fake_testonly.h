// A scripted image-analysis service for tests: records the frames of every call and answers each
// call with the next scripted outcome.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/analysis/analysis.h"

namespace vantera {

// One scripted answer. A flow of `flowWidth` × `flowHeight` (0 for the frame's size) filled with
// (dx, dy), except the pixels that `vectors` (dx, dy pairs in visiting order) sets; `noFlow`
// answers without a flow field; `error` fails the call.
struct ScriptedAnalysis {
  float dx = 0;
  float dy = 0;
  std::int64_t flowWidth = 0;
  std::int64_t flowHeight = 0;
  bool noFlow = false;
  std::optional<Translation> translation;
  std::optional<std::string> error;
  std::vector<float> vectors;
};

// The packed BGRA bytes of one frame as the service saw it.
struct SeenFrame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::byte> packed;
};

class FakeAnalysis final : public ImageAnalysis {
 public:
  // Answers in order; once used up, every call gets `fallback`.
  std::deque<ScriptedAnalysis> script;
  ScriptedAnalysis fallback;

  std::vector<SeenFrame> earlierFrames;
  std::vector<SeenFrame> laterFrames;

  using ImageAnalysis::analyse;

  Status prepare(const PixelBuffer& buffer, std::unique_ptr<AnalysisFrame>& frame) override {
    auto made = std::make_unique<Frame>();
    made->seen = packed(buffer);
    frame = std::move(made);
    return std::nullopt;
  }

  Result<PairAnalysis> analyse(const AnalysisFrame& earlierFrame, const AnalysisFrame& laterFrame) override {
    const SeenFrame& earlier = static_cast<const Frame&>(earlierFrame).seen;
    earlierFrames.push_back(earlier);
    laterFrames.push_back(static_cast<const Frame&>(laterFrame).seen);
    ScriptedAnalysis answer = fallback;
    if (!script.empty()) {
      answer = script.front();
      script.pop_front();
    }
    if (answer.error) return failed(*answer.error);
    PairAnalysis result;
    result.translation = answer.translation;
    if (answer.noFlow) return result;
    const std::int64_t width = answer.flowWidth > 0 ? answer.flowWidth : earlier.width;
    const std::int64_t height = answer.flowHeight > 0 ? answer.flowHeight : earlier.height;
    result.flow = createPixelBuffer(width, height, pixelFormatTwoComponentFloat);
    for (std::int64_t y = 0; y < height; ++y) {
      for (std::int64_t x = 0; x < width; ++x) {
        const auto j = std::size_t(y * width + x);
        const float vector[2] = {2 * j + 1 < answer.vectors.size() ? answer.vectors[2 * j] : answer.dx,
                                 2 * j + 1 < answer.vectors.size() ? answer.vectors[2 * j + 1] : answer.dy};
        std::memcpy(
            baseAddress(*result.flow) + std::size_t(y) * result.flow->bytesPerRow + 8 * std::size_t(x),
            vector, sizeof vector);
      }
    }
    return result;
  }

 private:
  struct Frame final : AnalysisFrame {
    SeenFrame seen;
  };

  static SeenFrame packed(const PixelBuffer& buffer) {
    SeenFrame frame{buffer.width, buffer.height, {}};
    const std::size_t rowBytes = std::size_t(buffer.width) * 4;
    frame.packed.resize(rowBytes * std::size_t(buffer.height));
    for (std::int64_t y = 0; y < buffer.height; ++y) {
      std::memcpy(frame.packed.data() + std::size_t(y) * rowBytes,
                  baseAddress(buffer) + std::size_t(y) * buffer.bytesPerRow, rowBytes);
    }
    return frame;
  }
};

}  // namespace vantera
