// The frame-interpolation service: synthesises in-between frames of two source frames at any
// list of phases, one request at a time, reporting completion through a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/pixel_buffer.h"

namespace vantera {

// A point on the media timeline: `value` / `timescale` seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 1000;
};

// An error of the service; `description` is a short sentence.
struct ServiceError {
  std::string description;
};

// The service's answer for one frame size.
struct InterpolationConfig {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool usePrecomputedFlow = false;
  int qualityPrioritization = 0;
  int revision = 0;
  // The first entry is the format of every buffer handed to the service.
  std::vector<PixelFormat> supportedPixelFormats;
  AttributeMap sourcePixelBufferAttributes;
  AttributeMap destinationPixelBufferAttributes;
};

// A buffer on the timeline. The buffer is borrowed and must outlive the request.
struct ProcessorFrame {
  PixelBuffer* buffer = nullptr;
  MediaTime time;
};

// One request: the two source frames, the phases (0 the source, 1 the next frame) and one
// destination frame per phase, paired by position.
struct ConversionParameters {
  ProcessorFrame source;
  ProcessorFrame next;
  std::vector<float> phases;
  int submissionMode = 1;
  std::vector<ProcessorFrame> destinations;
};

// Called once per request, possibly on another thread, with the error if the request failed.
using CompletionHandler =
    std::function<void(const ConversionParameters& parameters, std::optional<ServiceError> error)>;

class FrameInterpolation {
 public:
  virtual ~FrameInterpolation() = default;
  virtual bool isSupported() const = 0;
  virtual int defaultRevision() const = 0;
  // None when the service cannot handle the size.
  virtual std::optional<InterpolationConfig> configure(std::int64_t width, std::int64_t height,
                                                       bool usePrecomputedFlow, int qualityPrioritization,
                                                       int revision) = 0;
  virtual std::optional<ServiceError> startSession(const InterpolationConfig& config) = 0;
  // Wraps a buffer as a frame of the session; none when the buffer cannot be used.
  virtual std::optional<ProcessorFrame> makeFrame(PixelBuffer& buffer, MediaTime time) = 0;
  // None when the parameters are refused (see each implementation for its rules).
  virtual std::optional<ConversionParameters> makeParameters(const ProcessorFrame& source,
                                                             const ProcessorFrame& next,
                                                             std::vector<float> phases, int submissionMode,
                                                             std::vector<ProcessorFrame> destinations) = 0;
  // Starts the request; `completion` runs when every destination holds its frame or on error.
  virtual void process(const ConversionParameters& parameters, CompletionHandler completion) = 0;
  virtual void endSession() = 0;
};

// This platform's service.
std::unique_ptr<FrameInterpolation> makeFrameInterpolation();

}  // namespace vantera

namespace vantera {

// Submits one request and waits without time limit until its completion handler, which may run
// on another thread, has stored the outcome and signalled a semaphore. The error, if any.
std::optional<ServiceError> processAndWait(FrameInterpolation& service,
                                           const ConversionParameters& parameters);

// What the callers of the service report when it is missing or refuses the frame size.
inline const char* const unavailableMessage = "Bildinterpolation von macOS nicht verfügbar";
// "Bildgröße <W> x <H> wird nicht unterstützt"
std::string sizeRefusedMessage(std::int64_t width, std::int64_t height);

// base + trunc(phase × 1000) [timescale 1000], or none when the product is not finite or the
// value does not fit a signed 64-bit integer.
std::optional<std::int64_t> destinationTimeValue(std::int64_t base, double phase);

}  // namespace vantera
