#include "frames/buffer.h"
#include "frames/bytes.h"

#include <new>

namespace vantera {

ByteString frameMemory(ByteString reuse, std::size_t size, const WorkPool& pool) {
  if (reuse.data && reuse.size == size) return reuse;
  reuse = {};
  ByteString bytes = allocateBytes(size);
  if (!bytes.data) return bytes;
  constexpr std::int64_t page = 4096;
  constexpr std::int64_t pagesAtATime = 64;
  const auto pages = (std::int64_t(size) + page - 1) / page;
  pool.parallelFor(pages, pagesAtATime, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) bytes.data[std::size_t(k * page)] = std::byte{0};
  });
  return bytes;
}

Result<PixelBufferRef> buffer(PixelFormat format, std::int64_t width, std::int64_t height,
                              std::size_t rowAlignment) {
  PixelBufferRef made = createPixelBuffer(width, height, format, rowAlignment);
  if (!made) return failed(noMemoryMessage);
  return made;
}

std::optional<std::int64_t> frameByteCount(std::int64_t width, std::int64_t height,
                                           std::int64_t bytesPerPixel) {
  std::int64_t pixels = 0;
  std::int64_t bytes = 0;
  if (__builtin_mul_overflow(width, height, &pixels) ||
      __builtin_mul_overflow(pixels, bytesPerPixel, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace vantera
