// A scripted frame-interpolation service for tests: records every call and fills destinations
// with a per-channel mix of the two sources, completing on a thread of its own.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/half.h"
#include "platform/interpolation/interpolation.h"

namespace vantera {

struct RecordedRequest {
  MediaTime sourceTime;
  MediaTime nextTime;
  std::vector<float> phases;
  std::vector<MediaTime> destinationTimes;
};

class FakeInterpolation final : public FrameInterpolation {
 public:
  bool supported = true;
  bool refuseSize = false;
  bool refuseParameters = false;
  std::optional<std::string> sessionError;
  std::optional<std::string> requestError;
  std::vector<PixelFormat> formats = {pixelFormatRgbaHalf};
  AttributeMap sourceAttributes = {{"FakeSource", AttributeValue{std::int64_t(1)}}};
  AttributeMap destinationAttributes = {{"FakeDestination", AttributeValue{std::int64_t(2)}}};

  mutable int supportQueries = 0;
  int sessionsStarted = 0;
  int sessionsEnded = 0;
  std::vector<RecordedRequest> requests;

  ~FakeInterpolation() override {
    if (worker_.joinable()) worker_.join();
  }

  bool isSupported() const override {
    ++supportQueries;
    return supported;
  }
  int defaultRevision() const override { return 7; }
  std::optional<InterpolationConfig> configure(std::int64_t width, std::int64_t height, bool precomputed,
                                               int quality, int revision) override {
    if (refuseSize) return std::nullopt;
    return InterpolationConfig{width,    height,  precomputed,      quality,
                               revision, formats, sourceAttributes, destinationAttributes};
  }
  std::optional<ServiceError> startSession(const InterpolationConfig&) override {
    if (sessionError) return ServiceError{*sessionError};
    ++sessionsStarted;
    return std::nullopt;
  }
  std::optional<ProcessorFrame> makeFrame(PixelBuffer& buffer, MediaTime time) override {
    return ProcessorFrame{&buffer, time};
  }
  std::optional<ConversionParameters> makeParameters(const ProcessorFrame& source, const ProcessorFrame& next,
                                                     std::vector<float> phases, int submissionMode,
                                                     std::vector<ProcessorFrame> destinations) override {
    if (refuseParameters) return std::nullopt;
    return ConversionParameters{source, next, std::move(phases), submissionMode, std::move(destinations)};
  }
  void process(const ConversionParameters& parameters, CompletionHandler completion) override {
    RecordedRequest recorded{parameters.source.time, parameters.next.time, parameters.phases, {}};
    for (const auto& destination : parameters.destinations)
      recorded.destinationTimes.push_back(destination.time);
    requests.push_back(recorded);
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, parameters, completion = std::move(completion)] {
      if (requestError) {
        completion(parameters, ServiceError{*requestError});
        return;
      }
      for (std::size_t k = 0; k < parameters.destinations.size(); ++k) {
        mix(*parameters.source.buffer, *parameters.next.buffer, parameters.phases[k],
            *parameters.destinations[k].buffer);
      }
      completion(parameters, std::nullopt);
    });
  }
  void endSession() override { ++sessionsEnded; }

 private:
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

  std::thread worker_;
};

}  // namespace vantera
