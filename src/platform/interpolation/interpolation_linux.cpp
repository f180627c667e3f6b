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

// What the service holds between requests: the last request's next frame and the frame announced
// to follow it, each with the slot that prepares it, and the motion between the two, made ahead
// beside the request that announced them. Only one request runs at a time.
struct Held {
  PooledBuffer next;
  PooledBuffer following;
  FrameSlot source;
  FrameSlot nextSlot;
  FrameSlot followingSlot;
  std::optional<MotionEstimate> motion;
  bool aheadUnderWay = false;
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

// Waits for what is being made ahead; what failed there fails the request that takes it over, as
// it would have failed there, and is dropped otherwise.
std::exception_ptr settleAhead(Held& held, std::optional<Background>& background) {
  if (!held.aheadUnderWay) return nullptr;
  held.aheadUnderWay = false;
  try {
    background->wait();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Completes the request's frames from what is held: a request without a source continues from the
// last request's next frame, one without a next frame from the frame announced to follow. Every
// slot that does not prepare one of the request's frames is stale, and the held frames not taken
// over are let go of. Gives the motion made ahead when it is this request's.
std::optional<MotionEstimate> takeOver(ConversionParameters& parameters, Held& held,
                                       std::optional<Background>& background) {
  const bool wasAhead = held.aheadUnderWay;
  const std::exception_ptr failure = settleAhead(held, background);
  const bool continues = !parameters.source;
  const bool announced = !parameters.next;
  if (continues) parameters.source = std::move(held.next);
  if (continues && held.nextSlot.filled) {
    std::swap(held.source, held.nextSlot);
  } else {
    held.source.filled = false;
  }
  held.nextSlot.filled = false;
  std::optional<MotionEstimate> motion = std::exchange(held.motion, std::nullopt);
  if (announced) {
    parameters.next = std::move(held.following);
    if (wasAhead) {
      if (failure) std::rethrow_exception(failure);
      std::swap(held.nextSlot, held.followingSlot);
    }
  }
  held.followingSlot.filled = false;
  held.next = {};
  held.following = {};
  return announced && wasAhead ? std::move(motion) : std::nullopt;
}

// Starts on the pair of the announced following request: the next frame (unless this request
// prepared it already) and the following one prepared, and the motion between them estimated.
void startAhead(Held& held, const WorkPool& pool, std::optional<Background>& background) {
  if (!held.following) return;
  const PixelBuffer& next = *held.next;
  const PixelBuffer& following = *held.following;
  held.aheadUnderWay = true;
  held.motion.reset();
  if (!background) background.emplace(pool);
  background->start([&held, &pool, &next, &following] {
    fillSlot(held.nextSlot, next, pool);
    fillSlot(held.followingSlot, following, pool);
    if (!samePicture(next, following))
      held.motion = estimateMotion(pool, held.nextSlot.prepared, held.followingSlot.prepared);
  });
}

// Whether the caller, told that destination k is filled (in `frame`), lets the request go on.
bool handedOn(const ConversionParameters& parameters, std::size_t k, PixelBuffer& frame) {
  return !parameters.filled || parameters.filled(k, frame);
}

// Fills every destination of a validated request, in order, each handed on before the next;
// false when the caller stopped it. The motion is estimated once, and only when some phase lies
// strictly between the two frames of a pair that differ.
bool fillDestinations(ConversionParameters& parameters, Held& held, const WorkPool& pool,
                      std::optional<Background>& background) {
  std::optional<MotionEstimate> motionAhead = takeOver(parameters, held, background);
  // The source goes with the request; the next frame and the following one stay held.
  PixelBuffer& source = *parameters.source;
  held.next = std::move(parameters.next);
  held.following = std::move(parameters.following);
  const PixelBuffer& next = *held.next;
  const auto destination = [&](std::size_t k) -> PixelBuffer& {
    return parameters.destinations[k] != nullptr ? *parameters.destinations[k] : source;
  };
  const bool between = std::any_of(parameters.phases.begin(), parameters.phases.end(), [](float phase) {
    const float t = clampedPhase(phase);
    return t > 0.0f && t < 1.0f;
  });
  if (!between || samePicture(source, next)) {
    startAhead(held, pool, background);
    for (std::size_t k = 0; k < parameters.destinations.size(); ++k) {
      PixelBuffer& into = destination(k);
      copyPicture(clampedPhase(parameters.phases[k]) >= 1.0f ? next : source, into, pool);
      if (!handedOn(parameters, k, into)) return false;
    }
    return true;
  }
  fillSlot(held.source, source, pool);
  fillSlot(held.nextSlot, next, pool);
  const MotionEstimate motion = motionAhead
                                    ? std::move(*motionAhead)
                                    : estimateMotion(pool, held.source.prepared, held.nextSlot.prepared);
  startAhead(held, pool, background);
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
    PixelBuffer& into = destination(k);
    if (t <= 0.0f || t >= 1.0f || motion.kind == PairKind::cut) {
      // The frames themselves, exact; a cut shows the nearer one, the next one from halfway.
      copyPicture(t < 0.5f ? source : next, into, pool);
    } else if (motion.kind == PairKind::blend) {
      synthesizeFrame(pool, motion, imageOf(floatsA, source), imageOf(floatsB, next), t, mixedImage);
      storePicture(pool, mixedImage, into);
    } else {
      // The frame in one pass over all cores, each row rounded to halves straight into the
      // destination.
      const PhaseMotion through = phaseMotion(pool, motion, held.source.prepared, t);
      synthesizeRows(pool, through, held.source.prepared, held.nextSlot.prepared, 0,
                     planeOf<std::uint16_t>(into));
    }
    if (!handedOn(parameters, k, into)) return false;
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

  Result<ConversionParameters> makeParameters(PooledBuffer source, PooledBuffer next,
                                              std::vector<float> phases,
                                              std::vector<PixelBuffer*> destinations) override {
    ConversionParameters parameters{std::move(source), std::move(next), std::move(phases),
                                    std::move(destinations)};
    if (!usable(parameters)) return failed("Die Parameter passen nicht zur Sitzung.");
    return parameters;
  }

  Status process(ConversionParameters parameters) override {
    if (!config_) return failed("Es läuft keine Sitzung.");
    if (!usable(parameters)) return failed("Die Parameter passen nicht zur Sitzung.");
    Status outcome;
    try {
      if (!fillDestinations(parameters, held_, pool_, background_)) {
        outcome = failed("Die Ausgabe der Bilder wurde abgebrochen.");
      }
    } catch (const std::bad_alloc&) {
      outcome = failed("Nicht genug Speicher für die Interpolation.");
    } catch (const std::exception&) {
      outcome = failed("Die Bewegungsschätzung ist fehlgeschlagen.");
    }
    return outcome;
  }

  void release() override {
    // What was made ahead was for a request that will not come.
    settleAhead(held_, background_);
    held_.next = {};
    held_.following = {};
    held_.nextSlot.filled = false;
    held_.followingSlot.filled = false;
    held_.motion.reset();
  }

  void endSession() override {
    settleAhead(held_, background_);
    config_.reset();
    held_ = Held{};
  }

 private:
  static bool servable(std::int64_t width, std::int64_t height) {
    return width >= 1 && height >= 1 && width <= largestSide && height <= largestSide;
  }

  // Buffers of the session's size and format with readable memory, the frames left out held,
  // finite phases, one destination per phase.
  bool usable(const ConversionParameters& parameters) const {
    if (parameters.source ? !fits(parameters.source.get()) : !held_.next) return false;
    if (parameters.next ? !fits(parameters.next.get()) : (parameters.source || !held_.following))
      return false;
    if (parameters.following && !fits(parameters.following.get())) return false;
    if (parameters.phases.size() != parameters.destinations.size()) return false;
    if (!std::all_of(parameters.phases.begin(), parameters.phases.end(),
                     [](float phase) { return std::isfinite(phase); })) {
      return false;
    }
    const bool single = parameters.destinations.size() == 1;
    return std::all_of(parameters.destinations.begin(), parameters.destinations.end(),
                       [this, single](const PixelBuffer* destination) {
                         return destination == nullptr ? single : fits(destination);
                       });
  }

  bool fits(const PixelBuffer* buffer) const {
    return config_ && buffer != nullptr && buffer->width == config_->width &&
           buffer->height == config_->height && buffer->format == pixelFormatRgbaHalf &&
           baseAddress(*buffer) != nullptr && buffer->bytesPerRow >= rowBytes(*buffer);
  }

  const WorkPool& pool_;
  std::optional<InterpolationConfig> config_;
  Held held_;
  // The worker that makes announced requests ahead, started with the first of them; declared
  // after what it works on, so that it stops first.
  std::optional<Background> background_;
};

}  // namespace

std::unique_ptr<FrameInterpolation> makeFrameInterpolation(const WorkPool& pool) {
  return std::make_unique<LinuxInterpolation>(pool);
}

}  // namespace vantera
