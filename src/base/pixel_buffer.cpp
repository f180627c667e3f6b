/*
 * Allocates pixel images whose rows are padded to an alignment, refusing bad sizes with a null
 * result instead of an exception. createPixelBuffer settles the pixel size and alignment first,
 * then the row length and the total, because each check relies on the value before it.
 */
#include "base/pixel_buffer.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace vantera {

std::size_t bytesPerPixel(PixelFormat format) {
  switch (format) {
    case pixelFormatRgbaHalf:
    case pixelFormatTwoComponentFloat:
      return 8;
    case pixelFormatBgra:
      return 4;
    default:
      return 0;
  }
}

// Memory from posix_memalign must be released with free, not delete.
void FreeDeleter::operator()(std::byte* memory) const { std::free(memory); }

namespace {

std::size_t validAlignment(std::size_t wanted) {
  // A power of two shares no bit with the number below it: 64 & 63 is 0, but 48 & 47 is 32, so 48
  // falls back to the default.
  if (wanted < 16 || wanted > 4096 || (wanted & (wanted - 1)) != 0) return defaultRowAlignment;
  return wanted;
}

}  // namespace

PixelBufferRef createPixelBuffer(std::int64_t width, std::int64_t height, PixelFormat format,
                                 std::size_t rowAlignment) {
  const std::size_t pixelBytes = bytesPerPixel(format);
  if (pixelBytes == 0 || width < 1 || height < 1) return nullptr;
  const std::size_t alignment = validAlignment(rowAlignment);

  // Every product is checked: sizes come straight from documents and the command line.
  constexpr auto limit = std::size_t(std::numeric_limits<std::int64_t>::max());
  // Subtracting the alignment leaves room for the rounding up below, which adds up to alignment -
  // 1.
  if (std::size_t(width) > (limit - alignment) / pixelBytes) return nullptr;
  const std::size_t packedRow = std::size_t(width) * pixelBytes;
  // Three 4-byte pixels at alignment 64 pack into 12 bytes and take a 64-byte row.
  const std::size_t bytesPerRow = (packedRow + alignment - 1) / alignment * alignment;
  if (std::size_t(height) > limit / bytesPerRow) return nullptr;
  const std::size_t total = bytesPerRow * std::size_t(height);

  void* memory = nullptr;
  if (posix_memalign(&memory, alignment, total) != 0 || memory == nullptr) return nullptr;

  auto buffer = std::make_unique<PixelBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->format = format;
  buffer->bytesPerRow = bytesPerRow;
  buffer->memory.reset(static_cast<std::byte*>(memory));
  return buffer;
}

std::byte* baseAddress(const PixelBuffer& buffer) { return buffer.memory.get(); }

}  // namespace vantera
