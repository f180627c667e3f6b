#include <malloc.h>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/half.h"
#include "platform/interpolation.h"
#include "platform/interpolation_engine.h"
#include "platform/parallel.h"

namespace vantera {
namespace {

constexpr std::int64_t largestSide = 16384;
constexpr std::int64_t rowAlignment = 64;
constexpr std::int64_t copyGrain = 16;
// Rows of an in-between frame built at a time: enough for every core, small beside the frame.
constexpr std::int64_t bandRows = 256;

// Half-float rows of a buffer of the session's format.
const std::uint16_t* halfRow(const PixelBuffer& buffer, std::int64_t y) {
  return reinterpret_cast<const std::uint16_t*>(baseAddress(buffer) + std::size_t(y) * buffer.bytesPerRow);
}

std::uint16_t* mutableHalfRow(const PixelBuffer& buffer, std::int64_t y) {
  return reinterpret_cast<std::uint16_t*>(baseAddress(buffer) + std::size_t(y) * buffer.bytesPerRow);
}

std::size_t rowBytes(const PixelBuffer& buffer) { return std::size_t(buffer.width) * 8; }

bool samePicture(const PixelBuffer& a, const PixelBuffer& b) {
  for (std::int64_t y = 0; y < a.height; ++y) {
    if (std::memcmp(halfRow(a, y), halfRow(b, y), rowBytes(a)) != 0) return false;
  }
  return true;
}

void copyPicture(const PixelBuffer& from, const PixelBuffer& to) {
  if (&from == &to) return;
  parallelFor(to.height, copyGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y)
      std::memmove(mutableHalfRow(to, y), halfRow(from, y), rowBytes(to));
  });
}

// A source frame as its half floats and prepared for the engine. Kept from request to request:
// a stream walks consecutive pairs, so the next frame of one pair is the source frame of the
// following one, and its buffers are reused rather than faulted in afresh.
struct FrameSlot {
  std::vector<std::uint16_t> halves;
  PreparedFrame prepared;
  bool filled = false;
};

// Two slots and a band of rows to build in-between frames in; only one request runs at a time.
struct Scratch {
  FrameSlot source;
  FrameSlot next;
  std::vector<float> band;
};

bool holds(const FrameSlot& slot, const PixelBuffer& buffer) {
  const std::size_t count = std::size_t(buffer.width) * 4;
  if (!slot.filled || slot.halves.size() != count * std::size_t(buffer.height)) return false;
  for (std::int64_t y = 0; y < buffer.height; ++y) {
    if (std::memcmp(halfRow(buffer, y), &slot.halves[std::size_t(y) * count], rowBytes(buffer)) != 0)
      return false;
  }
  return true;
}

// The buffer's pixels as packed floats, four per pixel, in `pixels`.
void floatPicture(const PixelBuffer& buffer, std::vector<float>& pixels) {
  pixels.resize(std::size_t(buffer.width) * std::size_t(buffer.height) * 4);
  const std::size_t count = std::size_t(buffer.width) * 4;
  parallelFor(buffer.height, copyGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y)
      halvesToFloats(halfRow(buffer, y), &pixels[std::size_t(y) * count], count);
  });
}

FloatImage imageOf(const std::vector<float>& pixels, const PixelBuffer& buffer) {
  return FloatImage{pixels.data(), buffer.width, buffer.height, std::size_t(buffer.width) * 4};
}

// Makes `slot` hold the buffer's picture, taking it from `other` when that holds it already.
void fillSlot(FrameSlot& slot, FrameSlot& other, const PixelBuffer& buffer) {
  if (holds(slot, buffer)) return;
  if (holds(other, buffer)) {
    std::swap(slot, other);
    return;
  }
  slot.filled = false;
  const std::size_t count = std::size_t(buffer.width) * 4;
  slot.halves.resize(count * std::size_t(buffer.height));
  parallelFor(buffer.height, copyGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y)
      std::memcpy(&slot.halves[std::size_t(y) * count], halfRow(buffer, y), rowBytes(buffer));
  });
  prepareFrame(
      buffer.width, buffer.height,
      [&](std::int64_t y, float* row) { halvesToFloats(halfRow(buffer, y), row, count); }, slot.prepared);
  slot.filled = true;
}

// `height` packed float rows into the buffer's rows from `top` on.
void storeRows(const std::vector<float>& pixels, const PixelBuffer& buffer, std::int64_t top,
               std::int64_t height) {
  const std::size_t count = std::size_t(buffer.width) * 4;
  parallelFor(height, copyGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y)
      floatsToHalves(&pixels[std::size_t(y) * count], mutableHalfRow(buffer, top + y), count);
  });
}

void storePicture(const std::vector<float>& pixels, const PixelBuffer& buffer) {
  const std::size_t count = std::size_t(buffer.width) * 4;
  parallelFor(buffer.height, copyGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y)
      floatsToHalves(&pixels[std::size_t(y) * count], mutableHalfRow(buffer, y), count);
  });
}

// 0 or less: the source frame; 1 or more: the next frame; anything between: synthesised.
float clampedPhase(float phase) { return std::clamp(phase, 0.0f, 1.0f); }

// Fills every destination of a validated request. The motion is estimated once, and only when
// some phase lies strictly between the two frames of a pair that differ.
void fillDestinations(const ConversionParameters& parameters, Scratch& scratch) {
  const PixelBuffer& source = *parameters.source.buffer;
  const PixelBuffer& next = *parameters.next.buffer;
  const bool between = std::any_of(parameters.phases.begin(), parameters.phases.end(), [](float phase) {
    const float t = clampedPhase(phase);
    return t > 0.0f && t < 1.0f;
  });
  if (!between || samePicture(source, next)) {
    for (std::size_t k = 0; k < parameters.destinations.size(); ++k) {
      copyPicture(clampedPhase(parameters.phases[k]) >= 1.0f ? next : source,
                  *parameters.destinations[k].buffer);
    }
    return;
  }
  fillSlot(scratch.source, scratch.next, source);
  fillSlot(scratch.next, scratch.source, next);
  const MotionEstimate motion = estimateMotion(scratch.source.prepared, scratch.next.prepared);
  std::vector<float> floatsA;
  std::vector<float> floatsB;
  if (motion.kind == PairKind::blend) {
    // Frames too small for motion (or refused by the flow method): mixed from their floats.
    floatPicture(source, floatsA);
    floatPicture(next, floatsB);
  }
  std::vector<float> mixed(floatsA.size());
  const std::size_t stride = std::size_t(source.width) * 4;
  for (std::size_t k = 0; k < parameters.destinations.size(); ++k) {
    const float t = clampedPhase(parameters.phases[k]);
    const PixelBuffer& destination = *parameters.destinations[k].buffer;
    if (t <= 0.0f || t >= 1.0f || motion.kind == PairKind::cut) {
      // The frames themselves, exact; a cut shows the nearer one, the next one from halfway.
      copyPicture(t < 0.5f ? source : next, destination);
      continue;
    }
    if (motion.kind == PairKind::blend) {
      synthesizeFrame(motion, imageOf(floatsA, source), imageOf(floatsB, next), t,
                      MutableFloatImage{mixed.data(), source.width, source.height, stride});
      storePicture(mixed, destination);
      continue;
    }
    // Band by band through a small float buffer, straight into the destination.
    const PhaseMotion through = phaseMotion(motion, scratch.source.prepared, t);
    const std::int64_t rows = std::min(bandRows, source.height);
    scratch.band.resize(std::size_t(rows) * stride);
    for (std::int64_t top = 0; top < source.height; top += rows) {
      const std::int64_t height = std::min(rows, source.height - top);
      synthesizeRows(through, scratch.source.prepared, scratch.next.prepared, top,
                     MutableFloatImage{scratch.band.data(), source.width, height, stride});
      storeRows(scratch.band, destination, top, height);
    }
  }
}

class LinuxInterpolation final : public FrameInterpolation {
 public:
  ~LinuxInterpolation() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  bool isSupported() const override { return true; }
  int defaultRevision() const override { return 1; }

  std::optional<InterpolationConfig> configure(std::int64_t width, std::int64_t height,
                                               bool usePrecomputedFlow, int qualityPrioritization,
                                               int revision) override {
    if (width < 1 || height < 1 || width > largestSide || height > largestSide) return std::nullopt;
    const AttributeMap attributes = {{attributeBytesPerRowAlignment, AttributeValue{rowAlignment}}};
    return InterpolationConfig{
        width,      height,    usePrecomputedFlow, qualityPrioritization, revision, {pixelFormatRgbaHalf},
        attributes, attributes};
  }

  std::optional<ServiceError> startSession(const InterpolationConfig& config) override {
    joinWorker();
    if (config.width < 1 || config.height < 1 || config.width > largestSide || config.height > largestSide) {
      return ServiceError{"Die Bildgröße wird nicht unterstützt."};
    }
    config_ = config;
    return std::nullopt;
  }

  std::optional<ProcessorFrame> makeFrame(PixelBuffer& buffer, MediaTime time) override {
    if (!fits(&buffer)) return std::nullopt;
    return ProcessorFrame{&buffer, time};
  }

  std::optional<ConversionParameters> makeParameters(const ProcessorFrame& source, const ProcessorFrame& next,
                                                     std::vector<float> phases, int submissionMode,
                                                     std::vector<ProcessorFrame> destinations) override {
    if (!fits(source.buffer) || !fits(next.buffer) || phases.size() != destinations.size())
      return std::nullopt;
    if (!std::all_of(phases.begin(), phases.end(), [](float phase) { return std::isfinite(phase); })) {
      return std::nullopt;
    }
    for (const ProcessorFrame& destination : destinations) {
      if (!fits(destination.buffer)) return std::nullopt;
    }
    return ConversionParameters{source, next, std::move(phases), submissionMode, std::move(destinations)};
  }

  void process(const ConversionParameters& parameters, CompletionHandler completion) override {
    joinWorker();
    std::optional<ServiceError> refusal;
    if (!config_) refusal = ServiceError{"Es läuft keine Sitzung."};
    bool usable = fits(parameters.source.buffer) && fits(parameters.next.buffer) &&
                  parameters.phases.size() == parameters.destinations.size();
    for (const ProcessorFrame& destination : parameters.destinations)
      usable = usable && fits(destination.buffer);
    if (!refusal && !usable) refusal = ServiceError{"Die Parameter passen nicht zur Sitzung."};
    submit([this, parameters, refusal, completion = std::move(completion)] {
      if (refusal) return completion(parameters, refusal);
      std::optional<ServiceError> error;
      try {
        fillDestinations(parameters, scratch_);
      } catch (const std::bad_alloc&) {
        error = ServiceError{"Nicht genug Speicher für die Interpolation."};
      } catch (const std::exception&) {
        error = ServiceError{"Die Bewegungsschätzung ist fehlgeschlagen."};
      }
      // Hand the request's freed scratch back to the system, so that the heap does not creep
      // up by fragmentation over a long stream.
      malloc_trim(0);
      completion(parameters, error);
    });
  }

  void endSession() override {
    joinWorker();
    config_.reset();
    scratch_ = Scratch{};
  }

 private:
  // A buffer of the session's size and format with readable memory.
  bool fits(const PixelBuffer* buffer) const {
    return config_ && buffer != nullptr && buffer->width == config_->width &&
           buffer->height == config_->height && buffer->format == pixelFormatRgbaHalf &&
           baseAddress(*buffer) != nullptr && buffer->bytesPerRow >= rowBytes(*buffer);
  }

  // Waits until the request in flight, if any, has completed.
  void joinWorker() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !job_; });
  }

  // Hands a request to the one worker thread, started with the first request and kept for all
  // the following ones.
  void submit(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      job_ = std::move(job);
    }
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    wake_.notify_one();
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || job_; });
      if (!job_) return;
      std::function<void()> job = job_;
      lock.unlock();
      job();
      lock.lock();
      job_ = nullptr;
      idle_.notify_all();
    }
  }

  std::optional<InterpolationConfig> config_;
  Scratch scratch_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::function<void()> job_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<FrameInterpolation> makeFrameInterpolation() {
  return std::make_unique<LinuxInterpolation>();
}

}  // namespace vantera
