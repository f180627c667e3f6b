// A scripted frame-interpolation service for tests: records every request and fills destinations
// with a per-channel mix of the two sources. It keeps each request's next frame and announced
// following frame as the service does.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/half.h"
#include "platform/interpolation/interpolation.h"

namespace vantera {

class FakeInterpolation final : public FrameInterpolation {
 public:
  bool supported = true;
  bool refuseSize = false;
  bool refuseParameters = false;
  std::optional<std::string> sessionError;
  std::optional<std::string> requestError;
  // The request error comes once this many destinations are filled and handed on.
  std::size_t requestErrorAfter = 0;
  std::size_t rowAlignment = 128;

  mutable int supportQueries = 0;
  int sessionsStarted = 0;
  int sessionsEnded = 0;
  int releases = 0;
  // The phases of every request, in order, and whether its source continued the one before.
  std::vector<std::vector<float>> requests;
  // Per request: the first sample of its next frame, and of the following one it announced.
  std::vector<std::uint16_t> nextSamples;
  std::vector<std::optional<std::uint16_t>> followingSamples;
  std::vector<bool> continued;
  // The pixel memory of every frame handed in or kept, to tell how many buffers a run goes through.
  std::set<const std::byte*> framesSeen;

  bool isSupported() const override {
    ++supportQueries;
    return supported;
  }
  Result<InterpolationConfig> configure(std::int64_t width, std::int64_t height) override {
    if (refuseSize) return failed("size refused");
    return InterpolationConfig{width, height, pixelFormatRgbaHalf, rowAlignment};
  }
  Status startSession(const InterpolationConfig&) override {
    if (sessionError) return failed(*sessionError);
    ++sessionsStarted;
    return std::nullopt;
  }
  Result<ConversionParameters> makeParameters(PooledBuffer source, PooledBuffer next,
                                              std::vector<float> phases,
                                              std::vector<PixelBuffer*> destinations) override {
    if (refuseParameters) return failed("parameters refused");
    if ((!source && !keptNext_) || (!next && (source || !keptFollowing_))) return failed("nothing kept");
    return ConversionParameters{std::move(source), std::move(next), std::move(phases),
                                std::move(destinations)};
  }
  Status process(ConversionParameters parameters) override {
    continued.push_back(!parameters.source);
    if (!parameters.source) parameters.source = std::move(keptNext_);
    if (!parameters.next) parameters.next = std::move(keptFollowing_);
    keptNext_ = std::move(parameters.next);
    keptFollowing_ = std::move(parameters.following);
    PixelBuffer& source = *parameters.source;
    const PixelBuffer& next = *keptNext_;
    for (const PooledBuffer* frame : {&parameters.source, &keptNext_, &keptFollowing_}) {
      if (*frame) framesSeen.insert(baseAddress(**frame));
    }
    requests.push_back(parameters.phases);
    nextSamples.push_back(firstSample(next));
    followingSamples.push_back(keptFollowing_ ? std::optional(firstSample(*keptFollowing_)) : std::nullopt);
    for (std::size_t k = 0; k < parameters.destinations.size(); ++k) {
      if (requestError && k >= requestErrorAfter) return failed(*requestError);
      PixelBuffer& destination = parameters.destinations[k] != nullptr ? *parameters.destinations[k] : source;
      mix(source, next, parameters.phases[k], destination);
      if (parameters.filled && !parameters.filled(k, destination)) return failed("delivery stopped");
    }
    if (requestError) return failed(*requestError);
    return std::nullopt;
  }
  void release() override {
    ++releases;
    keptNext_ = {};
    keptFollowing_ = {};
  }
  void endSession() override {
    ++sessionsEnded;
    keptNext_ = {};
    keptFollowing_ = {};
  }

 private:
  static std::uint16_t firstSample(const PixelBuffer& buffer) {
    return *reinterpret_cast<const std::uint16_t*>(baseAddress(buffer));
  }

  PooledBuffer keptNext_;
  PooledBuffer keptFollowing_;

  static void mix(const PixelBuffer& a, const PixelBuffer& b, float phase, PixelBuffer& out) {
    for (std::int64_t y = 0; y < out.height; ++y) {
      const auto* rowA = reinterpret_cast<const std::uint16_t*>(baseAddress(a) + y * a.bytesPerRow);
      const auto* rowB = reinterpret_cast<const std::uint16_t*>(baseAddress(b) + y * b.bytesPerRow);
      auto* rowOut = reinterpret_cast<std::uint16_t*>(baseAddress(out) + y * out.bytesPerRow);
      for (std::int64_t i = 0; i < out.width * 4; ++i) {
        const float mixed = halfToFloat(rowA[i]) * (1 - phase) + halfToFloat(rowB[i]) * phase;
        rowOut[i] = floatToHalf(mixed);
      }
    }
  }
};

}  // namespace vantera
