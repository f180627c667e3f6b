/*
 * Makes pixel buffers, turning a null result into the no-memory failure, and multiplies frame
 * sizes with an overflow check at each step.
 */
#include "frames/buffer.h"

namespace vantera {

Result<PixelBufferRef> buffer(PixelFormat format, std::int64_t width, std::int64_t height,
                              std::size_t rowAlignment) {
  PixelBufferRef made = createPixelBuffer(width, height, format, rowAlignment);
  if (!made) return fault(Fault::noMemory);
  return made;
}

std::optional<std::int64_t> frameByteCount(std::int64_t width, std::int64_t height,
                                           std::int64_t bytesPerPixel) {
  std::int64_t pixels = 0;
  std::int64_t bytes = 0;
  // The products are checked in turn: 2^31 × 2^31 pixels still fit as 2^62, but at 4 bytes each
  // they do not.
  if (__builtin_mul_overflow(width, height, &pixels) ||
      __builtin_mul_overflow(pixels, bytesPerPixel, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace vantera
