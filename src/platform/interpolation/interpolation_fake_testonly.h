// A scripted frame-interpolation service for tests: records every request and fills destinations
// with a per-channel mix of the two sources.
#pragma once

#include <optional>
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
  // The phases of every request, in order, and whether its source continued the one before.
  std::vector<std::vector<float>> requests;
  // Per request: the first sample of its next frame, and of the following one it announced.
  std::vector<std::uint16_t> nextSamples;
  std::vector<std::optional<std::uint16_t>> followingSamples;
  std::vector<bool> continued;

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
  Result<ConversionParameters> makeParameters(PixelBuffer& source, PixelBuffer& next,
                                              std::vector<float> phases,
                                              std::vector<PixelBuffer*> destinations) override {
    if (refuseParameters) return failed("parameters refused");
    return ConversionParameters{&source, &next, std::move(phases), std::move(destinations)};
  }
  Status process(const ConversionParameters& parameters) override {
    requests.push_back(parameters.phases);
    nextSamples.push_back(firstSample(*parameters.next));
    followingSamples.push_back(
        parameters.following != nullptr ? std::optional(firstSample(*parameters.following)) : std::nullopt);
    continued.push_back(parameters.sourceContinues);
    for (std::size_t k = 0; k < parameters.destinations.size(); ++k) {
      if (requestError && k >= requestErrorAfter) return failed(*requestError);
      mix(*parameters.source, *parameters.next, parameters.phases[k], *parameters.destinations[k]);
      if (parameters.filled && !parameters.filled(k)) return failed("delivery stopped");
    }
    if (requestError) return failed(*requestError);
    return std::nullopt;
  }
  void endSession() override { ++sessionsEnded; }

 private:
  static std::uint16_t firstSample(const PixelBuffer& buffer) {
    return *reinterpret_cast<const std::uint16_t*>(baseAddress(buffer));
  }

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
