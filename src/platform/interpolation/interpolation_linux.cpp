#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/background.h"
#include "base/half.h"
#include "base/parallel.h"
#include "engine/engine.h"
#include "platform/interpolation/interpolation.h"

namespace vantera {
namespace {

constexpr std::int64_t largestSide = 16384;
constexpr std::size_t rowAlignment = 64;
constexpr std::int64_t copyGrain = 16;

std::size_t rowBytes(const PixelBuffer& buffer) { return std::size_t(buffer.width) * 8; }

// Buffers of the session's format hold half floats.
HalfImage halvesOf(const PixelBuffer& buffer) { return planeOf<const std::uint16_t>(buffer); }

bool samePicture(const PixelBuffer& a, const PixelBuffer& b) {
  const HalfImage rowsA = halvesOf(a);
  const HalfImage rowsB = halvesOf(b);
  for (std::int64_t y = 0; y < a.height; ++y) {
    if (std::memcmp(rowsA.row(y), rowsB.row(y), rowBytes(a)) != 0) return false;
  }
  return true;
}

void copyPicture(const PixelBuffer& from, const PixelBuffer& to, const WorkPool& pool) {
  if (&from == &to) return;
  const HalfImage source = halvesOf(from);
  const MutableHalfImage target = planeOf<std::uint16_t>(to);
  pool.parallelFor(to.height, copyGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) std::memmove(target.row(y), source.row(y), rowBytes(to));
  });
}

// A source frame prepared for the engine. Kept from request to request: a stream walks
// consecutive pairs, so the next frame of one pair is the source frame of the following one, and
// its buffers are reused rather than faulted in afresh.
struct FrameSlot {
  PreparedFrame prepared;
  bool filled = false;
};

// The pair of the request announced to follow (this request's next frame and `next`), made
// beside the request that announced it.
struct Lookahead {
  const PixelBuffer* next = nullptr;  // null while nothing is under way
  FrameSlot slot;
  std::optional<MotionEstimate> motion;
};

// Two slots and what is made ahead; only one request runs at a time.
struct Scratch {
  FrameSlot source;
  FrameSlot next;
  Lookahead ahead;
};

// The buffer's pixels as packed floats, four per pixel, in `pixels`.
void floatPicture(const PixelBuffer& buffer, std::vector<float>& pixels, const WorkPool& pool) {
  pixels.resize(std::size_t(buffer.width) * std::size_t(buffer.height) * 4);
  const std::size_t count = std::size_t(buffer.width) * 4;
  const HalfImage source = halvesOf(buffer);
  const MutableFloatImage target = packedPlane(pixels.data(), buffer.width, buffer.height, 4);
  pool.parallelFor(buffer.height, copyGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) halvesToFloats(source.row(y), target.row(y), count);
  });
}

FloatImage imageOf(const std::vector<float>& pixels, const PixelBuffer& buffer) {
  return packedPlane(pixels.data(), buffer.width, buffer.height, 4);
}

// Makes `slot` hold the buffer's picture unless it holds it already.
void fillSlot(FrameSlot& slot, const PixelBuffer& buffer, const WorkPool& pool) {
  if (slot.filled) return;
  prepareFrame(pool, halvesOf(buffer), slot.prepared);
  slot.filled = true;
}

// Packed float rows of the buffer's size into its rows.
void storePicture(const WorkPool& pool, const FloatImage& pixels, const PixelBuffer& buffer) {
  const std::size_t count = std::size_t(buffer.width) * 4;
  const MutableHalfImage target = planeOf<std::uint16_t>(buffer);
  pool.parallelFor(buffer.height, copyGrain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t y = begin; y < end; ++y) floatsToHalves(pixels.row(y), target.row(y), count);
  });
}

// 0 or less: the source frame; 1 or more: the next frame; anything between: synthesised.
float clampedPhase(float phase) { return std::clamp(phase, 0.0f, 1.0f); }

// Only the next frame of the previous request can be the source of this one, and only what was
// made ahead for this very request its next frame; every other slot content is stale. Waits for
// what is being made ahead; what failed there fails this request as it would have failed here.
std::optional<MotionEstimate> takeOver(const ConversionParameters& parameters, Scratch& scratch,
                                       std::optional<Background>& background) {
  std::exception_ptr failure;
  bool announced = false;
  if (scratch.ahead.next != nullptr) {
    try {
      background->wait();
    } catch (...) {
      failure = std::current_exception();
    }
    announced = parameters.sourceContinues && parameters.next == scratch.ahead.next;
    scratch.ahead.next = nullptr;
  }
  if (parameters.sourceContinues && scratch.next.filled) {
    std::swap(scratch.source, scratch.next);
  } else {
    scratch.source.filled = false;
  }
  scratch.next.filled = false;
  std::optional<MotionEstimate> motion = std::exchange(scratch.ahead.motion, std::nullopt);
  if (announced) {
    if (failure) std::rethrow_exception(failure);
    std::swap(scratch.next, scratch.ahead.slot);
  }
  scratch.ahead.slot.filled = false;
  return announced ? std::move(motion) : std::nullopt;
}

// Starts on the pair of the announced following request: the next frame (unless this request
// prepared it already) and the following one prepared, and the motion between them estimated.
void startAhead(const ConversionParameters& parameters, Scratch& scratch, const WorkPool& pool,
                std::optional<Background>& background) {
  const PixelBuffer* following = parameters.following;
  if (following == nullptr) return;
  for (const PixelBuffer* destination : parameters.destinations) {
    if (destination == parameters.next || destination == following) return;
  }
  const PixelBuffer& next = *parameters.next;
  scratch.ahead.next = following;
  scratch.ahead.motion.reset();
  if (!background) background.emplace(pool);
  background->start([&scratch, &pool, &next, following] {
    fillSlot(scratch.next, next, pool);
    fillSlot(scratch.ahead.slot, *following, pool);
    if (!samePicture(next, *following))
      scratch.ahead.motion = estimateMotion(pool, scratch.next.prepared, scratch.ahead.slot.prepared);
  });
}

// Whether the caller, told that destination k is filled, lets the request go on.
bool handedOn(const ConversionParameters& parameters, std::size_t k) {
  return !parameters.filled || parameters.filled(k);
}

// Fills every destination of a validated request, in order, each handed on before the next;
// false when the caller stopped it. The motion is estimated once, and only when some phase lies
// strictly between the two frames of a pair that differ.
bool fillDestinations(const ConversionParameters& parameters, Scratch& scratch, const WorkPool& pool,
                      std::optional<Background>& background) {
  const PixelBuffer& source = *parameters.source;
  const PixelBuffer& next = *parameters.next;
  std::optional<MotionEstimate> motionAhead = takeOver(parameters, scratch, background);
  const bool between = std::any_of(parameters.phases.begin(), parameters.phases.end(), [](float phase) {
    const float t = clampedPhase(phase);
    return t > 0.0f && t < 1.0f;
  });
  if (!between || samePicture(source, next)) {
    startAhead(parameters, scratch, pool, background);
    for (std::size_t k = 0; k < parameters.destinations.size(); ++k) {
      copyPicture(clampedPhase(parameters.phases[k]) >= 1.0f ? next : source, *parameters.destinations[k],
                  pool);
      if (!handedOn(parameters, k)) return false;
    }
    return true;
  }
  fillSlot(scratch.source, source, pool);
  fillSlot(scratch.next, next, pool);
  const MotionEstimate motion = motionAhead
                                    ? std::move(*motionAhead)
                                    : estimateMotion(pool, scratch.source.prepared, scratch.next.prepared);
  startAhead(parameters, scratch, pool, background);
  std::vector<float> floatsA;
  std::vector<float> floatsB;
  if (motion.kind == PairKind::blend) {
    // Frames too small for motion (or refused by the flow method): mixed from their floats.
    floatPicture(source, floatsA, pool);
    floatPicture(next, floatsB, pool);
  }
  std::vector<float> mixed(floatsA.size());
  const MutableFloatImage mixedImage = packedPlane(mixed.data(), source.width, source.height, 4);
  for (std::size_t k = 0; k < parameters.destinations.size(); ++k) {
    const float t = clampedPhase(parameters.phases[k]);
    const PixelBuffer& destination = *parameters.destinations[k];
    if (t <= 0.0f || t >= 1.0f || motion.kind == PairKind::cut) {
      // The frames themselves, exact; a cut shows the nearer one, the next one from halfway.
      copyPicture(t < 0.5f ? source : next, destination, pool);
    } else if (motion.kind == PairKind::blend) {
      synthesizeFrame(pool, motion, imageOf(floatsA, source), imageOf(floatsB, next), t, mixedImage);
      storePicture(pool, mixedImage, destination);
    } else {
      // The frame in one pass over all cores, each row rounded to halves straight into the
      // destination.
      const PhaseMotion through = phaseMotion(pool, motion, scratch.source.prepared, t);
      synthesizeRows(pool, through, scratch.source.prepared, scratch.next.prepared, 0,
                     planeOf<std::uint16_t>(destination));
    }
    if (!handedOn(parameters, k)) return false;
  }
  return true;
}

class LinuxInterpolation final : public FrameInterpolation {
 public:
  explicit LinuxInterpolation(const WorkPool& pool) : pool_(pool) {}

  bool isSupported() const override { return true; }

  Result<InterpolationConfig> configure(std::int64_t width, std::int64_t height) override {
    if (!servable(width, height)) return failed("Die Bildgröße wird nicht unterstützt.");
    return InterpolationConfig{width, height, pixelFormatRgbaHalf, rowAlignment};
  }

  Status startSession(const InterpolationConfig& config) override {
    if (!servable(config.width, config.height)) return failed("Die Bildgröße wird nicht unterstützt.");
    config_ = config;
    return std::nullopt;
  }

  Result<ConversionParameters> makeParameters(PixelBuffer& source, PixelBuffer& next,
                                              std::vector<float> phases,
                                              std::vector<PixelBuffer*> destinations) override {
    ConversionParameters parameters{&source, &next, std::move(phases), std::move(destinations)};
    if (!usable(parameters)) return failed("Die Parameter passen nicht zur Sitzung.");
    return parameters;
  }

  Status process(const ConversionParameters& parameters) override {
    if (!config_) return failed("Es läuft keine Sitzung.");
    if (!usable(parameters)) return failed("Die Parameter passen nicht zur Sitzung.");
    Status outcome;
    try {
      if (!fillDestinations(parameters, scratch_, pool_, background_)) {
        outcome = failed("Die Ausgabe der Bilder wurde abgebrochen.");
      }
    } catch (const std::bad_alloc&) {
      outcome = failed("Nicht genug Speicher für die Interpolation.");
    } catch (const std::exception&) {
      outcome = failed("Die Bewegungsschätzung ist fehlgeschlagen.");
    }
    return outcome;
  }

  void endSession() override {
    if (scratch_.ahead.next != nullptr) {
      try {
        background_->wait();
      } catch (...) {
        // Made for a request that never came.
      }
    }
    config_.reset();
    scratch_ = Scratch{};
  }

 private:
  static bool servable(std::int64_t width, std::int64_t height) {
    return width >= 1 && height >= 1 && width <= largestSide && height <= largestSide;
  }

  // Buffers of the session's size and format with readable memory, finite phases, one
  // destination per phase.
  bool usable(const ConversionParameters& parameters) const {
    if (!fits(parameters.source) || !fits(parameters.next)) return false;
    if (parameters.following != nullptr && !fits(parameters.following)) return false;
    if (parameters.phases.size() != parameters.destinations.size()) return false;
    if (!std::all_of(parameters.phases.begin(), parameters.phases.end(),
                     [](float phase) { return std::isfinite(phase); })) {
      return false;
    }
    return std::all_of(parameters.destinations.begin(), parameters.destinations.end(),
                       [this](const PixelBuffer* destination) { return fits(destination); });
  }

  bool fits(const PixelBuffer* buffer) const {
    return config_ && buffer != nullptr && buffer->width == config_->width &&
           buffer->height == config_->height && buffer->format == pixelFormatRgbaHalf &&
           baseAddress(*buffer) != nullptr && buffer->bytesPerRow >= rowBytes(*buffer);
  }

  const WorkPool& pool_;
  std::optional<InterpolationConfig> config_;
  Scratch scratch_;
  // The worker that makes announced requests ahead, started with the first of them; declared
  // after the scratch it works on, so that it stops first.
  std::optional<Background> background_;
};

}  // namespace

std::unique_ptr<FrameInterpolation> makeFrameInterpolation(const WorkPool& pool) {
  return std::make_unique<LinuxInterpolation>(pool);
}

}  // namespace vantera
