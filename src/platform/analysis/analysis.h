// The image-analysis service: translational registration and dense optical flow between an
// earlier frame (the handler's image) and a later frame (the target).
#pragma once

#include <memory>
#include <optional>
#include "base/failure.h"
#include "base/parallel.h"
#include "base/pixel_buffer.h"

namespace vantera {

// The registration's translation: the content's motion from the earlier frame to the later one
// [pixels], to the right and downwards.
struct Translation {
  double right = 0;
  double down = 0;
};

struct PairAnalysis {
  // Two 32-bit floats per pixel (pixelFormatTwoComponentFloat), with its own size and row
  // stride: dx to the right, dy downwards, in pixels, pointing from a pixel of the earlier frame
  // to where its content lies in the later frame. Null when no flow field came out.
  PixelBufferRef flow;
  // None when the pair has no usable registration (featureless frames, no convergence).
  std::optional<Translation> translation;
};

// What the service derives once from one frame (grey levels, pyramids), so that both pairs the
// frame belongs to use it. Only the service that made it reads it.
class AnalysisFrame {
 public:
  virtual ~AnalysisFrame() = default;
};

class ImageAnalysis {
 public:
  virtual ~ImageAnalysis() = default;
  // Makes `frame` ready from a BGRA buffer (pixelFormatBgra, at least 1 × 1), reusing the memory
  // `frame` held before; the buffer is not read afterwards. May run beside `analyse` of other
  // frames.
  // Fails with one line of the service's own text.
  virtual Status prepare(const PixelBuffer& buffer, std::unique_ptr<AnalysisFrame>& frame) = 0;
  // Registers `later` onto `earlier` and computes the flow from `earlier` to `later`, two frames
  // of one size prepared by this service.
  // of one size prepared by this service. Fails with one line of the service's own text.
  virtual Result<PairAnalysis> analyse(const AnalysisFrame& earlier, const AnalysisFrame& later) = 0;
  // Both steps for two BGRA buffers of one size.
  Result<PairAnalysis> analyse(const PixelBuffer& earlier, const PixelBuffer& later);
};

// This platform's service, its own work spread over `pool`, which must outlive it.
std::unique_ptr<ImageAnalysis> makeImageAnalysis(const WorkPool& pool);

}  // namespace vantera
