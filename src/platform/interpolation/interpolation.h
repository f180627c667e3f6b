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
// destination per phase, paired by position. The destinations are filled one after another in
// phase order.
//
// The frames are handed to the service with the request. It keeps the request's next frame (and
// `following`) until the next request or release(), since a caller walking a stream continues
// from it, and lets go of every other frame of the request once the request has ended.
struct ConversionParameters {
  // None: the next frame of the previous request, kept unchanged, so that what the service derived
  // from it is not made again.
  PooledBuffer source{};
  // None: the frame the previous request announced as `following`, with what was made of it
  // ahead; only for a request whose source is none as well.
  PooledBuffer next{};
  std::vector<float> phases{};
  // The caller's own buffers, lent for the request. Null stands for the request's source frame,
  // only as the single destination of a request of one phase.
  std::vector<PixelBuffer*> destinations{};
  // Set by a caller walking a stream: the next frame of the request that will follow this one and
  // continue from its next frame. The service may start on that pair beside this request.
  PooledBuffer following{};
  // Where set, called with k and the buffer filled as soon as destination k is filled and before
  // any later one is touched, so that each frame can go on at once: it may use up that buffer's
  // pixels, and the destinations may then all name one buffer. When it returns false, the request
  // stops there and fails.
  std::function<bool(std::size_t, PixelBuffer&)> filled{};
};

class FrameInterpolation {
 public:
  virtual ~FrameInterpolation() = default;
  virtual bool isSupported() const = 0;
  // Fails when the service cannot handle the size.
  virtual Result<InterpolationConfig> configure(std::int64_t width, std::int64_t height) = 0;
  virtual Status startSession(const InterpolationConfig& config) = 0;
  // Fails when the request cannot be served (see each implementation for its rules).
  virtual Result<ConversionParameters> makeParameters(PooledBuffer source, PooledBuffer next,
                                                      std::vector<float> phases,
                                                      std::vector<PixelBuffer*> destinations) = 0;
  // Fills every destination with its frame, or fails with the service's own sentence.
  virtual Status process(ConversionParameters parameters) = 0;
  // Lets go of the frames kept from earlier requests, once nothing made ahead reads them: the
  // next request hands in both of its frames.
  virtual void release() = 0;
  // Ends the session; the kept frames are let go of.
  virtual void endSession() = 0;
};

// This platform's service, its work spread over `pool`, which must outlive it.
std::unique_ptr<FrameInterpolation> makeFrameInterpolation(const WorkPool& pool);

}  // namespace vantera
