#include "platform/interpolation.h"

namespace vantera {
namespace {

// Placeholder until the motion-compensated engine lands: honestly reports itself unavailable.
class UnavailableInterpolation final : public FrameInterpolation {
 public:
  bool isSupported() const override { return false; }
  int defaultRevision() const override { return 1; }
  std::optional<InterpolationConfig> configure(std::int64_t, std::int64_t, bool, int, int) override {
    return std::nullopt;
  }
  std::optional<ServiceError> startSession(const InterpolationConfig&) override {
    return ServiceError{"Bildinterpolation ist nicht verfügbar."};
  }
  std::optional<ProcessorFrame> makeFrame(PixelBuffer&, MediaTime) override { return std::nullopt; }
  std::optional<ConversionParameters> makeParameters(const ProcessorFrame&, const ProcessorFrame&,
                                                     std::vector<float>, int,
                                                     std::vector<ProcessorFrame>) override {
    return std::nullopt;
  }
  void process(const ConversionParameters& parameters, CompletionHandler completion) override {
    completion(parameters, ServiceError{"Bildinterpolation ist nicht verfügbar."});
  }
  void endSession() override {}
};

}  // namespace

std::unique_ptr<FrameInterpolation> makeFrameInterpolation() {
  return std::make_unique<UnavailableInterpolation>();
}

}  // namespace vantera
