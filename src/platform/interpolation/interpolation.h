// The frame-interpolation service: synthesises in-between frames of two source frames at any
// list of phases, one request at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/failure.h"
#include "base/parallel.h"
#include "base/pixel_buffer.h"

namespace vantera {

// The service's answer for one frame size: every buffer handed to it has this size and format,
// with rows aligned to `rowAlignment` bytes.
struct InterpolationConfig {
  std::int64_t width = 0;
  std::int64_t height = 0;
  PixelFormat format = pixelFormatRgbaHalf;
  std::size_t rowAlignment = defaultRowAlignment;
};

// One request: the two source frames, the phases (0 the source, 1 the next frame) and one
// destination per phase, paired by position. The buffers are borrowed for the request; a request
// with a single destination may name either of its frames as that destination. The destinations
// are filled one after another in phase order.
struct ConversionParameters {
  PixelBuffer* source = nullptr;
  PixelBuffer* next = nullptr;
  std::vector<float> phases;
  std::vector<PixelBuffer*> destinations;
  // Set by a caller walking a stream: the source holds exactly the next frame of the previous
  // request, so what the service derived from that frame still holds and is not made again.
  bool sourceContinues = false;
  // Also set by such a caller: the next frame of the request that will follow this one and
  // continue its next frame. The service may start on that pair beside this request, so this
  // request's `next` and `following` must stay unchanged until then, and neither may be a
  // destination of this request.
  PixelBuffer* following = nullptr;
  // Where set, called with k as soon as destination k is filled and before any later one is
  // touched, so that each frame can go on at once: it may use up that buffer's pixels, and the
  // destinations may then all name one buffer (other than the source and next frames when there
  // are several). When it returns false, the request stops there and fails.
  std::function<bool(std::size_t)> filled{};
};

class FrameInterpolation {
 public:
  virtual ~FrameInterpolation() = default;
  virtual bool isSupported() const = 0;
  // Fails when the service cannot handle the size.
  virtual Result<InterpolationConfig> configure(std::int64_t width, std::int64_t height) = 0;
  virtual Status startSession(const InterpolationConfig& config) = 0;
  // Fails when the request cannot be served (see each implementation for its rules).
  virtual Result<ConversionParameters> makeParameters(PixelBuffer& source, PixelBuffer& next,
                                                      std::vector<float> phases,
                                                      std::vector<PixelBuffer*> destinations) = 0;
  // Fills every destination with its frame, or fails with the service's own sentence.
  virtual Status process(const ConversionParameters& parameters) = 0;
  virtual void endSession() = 0;
};

// This platform's service, its work spread over `pool`, which must outlive it.
std::unique_ptr<FrameInterpolation> makeFrameInterpolation(const WorkPool& pool);

}  // namespace vantera
