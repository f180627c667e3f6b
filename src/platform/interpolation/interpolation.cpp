/*
 * Turns a callback-style interpolation request into a blocking call, words the refusal of a frame
 * size, and converts a phase into a time value.
 */
#include <cmath>
#include <semaphore>
#include <string>

#include "platform/interpolation/interpolation.h"

namespace vantera {

std::optional<ServiceError> processAndWait(FrameInterpolation& service,
                                           const ConversionParameters& parameters) {
  // The handler writes the slot before it signals; the slot is read only after the wait.
  std::counting_semaphore<> finished(0);
  std::optional<ServiceError> error;
  service.process(parameters, [&](const ConversionParameters&, std::optional<ServiceError> reported) {
    error = std::move(reported);
    finished.release();
  });
  // The handler refers to this function's locals, so they must outlive its signal.
  finished.acquire();
  return error;
}

std::string sizeRefusedMessage(std::int64_t width, std::int64_t height) {
  return "Bildgröße " + std::to_string(width) + " x " + std::to_string(height) + " wird nicht unterstützt";
}

std::optional<std::int64_t> destinationTimeValue(std::int64_t base, double phase) {
  // Thousandths, cut toward zero: phase 0.0019 adds 1 to the base.
  const double offset = std::trunc(phase * 1000.0);
  // Negated so that NaN is refused too; 2^63 itself no longer fits the cast below.
  if (!(offset >= -9223372036854775808.0 && offset < 9223372036854775808.0)) return std::nullopt;
  std::int64_t value = 0;
  if (__builtin_add_overflow(base, std::int64_t(offset), &value)) return std::nullopt;
  return value;
}

}  // namespace vantera
