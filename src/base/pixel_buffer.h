// Pixel buffers: owned pixel memory with a size, a pixel format and a padded row stride.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/frame_pool.h"
#include "base/plane.h"

namespace vantera {

using PixelFormat = std::uint32_t;

// The four-character code of a pixel format, first character in the high byte.
constexpr PixelFormat fourCharCode(const char (&code)[5]) {
  return (PixelFormat(std::uint8_t(code[0])) << 24) | (PixelFormat(std::uint8_t(code[1])) << 16) |
         (PixelFormat(std::uint8_t(code[2])) << 8) | PixelFormat(std::uint8_t(code[3]));
}

// Four half floats per pixel, R G B A.
inline constexpr PixelFormat pixelFormatRgbaHalf = fourCharCode("RGhA");
// Four bytes per pixel, B G R A.
inline constexpr PixelFormat pixelFormatBgra = fourCharCode("BGRA");
// Two 32-bit floats per pixel (flow fields).
inline constexpr PixelFormat pixelFormatTwoComponentFloat = fourCharCode("2C0f");

// Bytes per pixel of a known format, 0 for formats this layer cannot allocate.
std::size_t bytesPerPixel(PixelFormat format);

// Rows are padded to this many bytes unless the caller asks for another alignment.
inline constexpr std::size_t defaultRowAlignment = 64;

struct FreeDeleter {
  void operator()(std::byte* memory) const;
};

// Row 0 is the top row of the image. `bytesPerRow` is at least width × bytes per pixel.
struct PixelBuffer {
  std::int64_t width = 0;
  std::int64_t height = 0;
  PixelFormat format = 0;
  std::size_t bytesPerRow = 0;
  std::unique_ptr<std::byte, FreeDeleter> memory;
};

using PixelBufferRef = std::unique_ptr<PixelBuffer>;

// Makes a buffer of `width` × `height` pixels of `format` whose rows start `rowAlignment` bytes
// apart (a power of two from 16 to 4096; any other value gives the default). Returns null when the
// request is refused: a size below 1, an unknown format, a byte count that overflows, or memory
// that cannot be had. The pixel memory is not cleared.
[[nodiscard]] PixelBufferRef createPixelBuffer(std::int64_t width, std::int64_t height, PixelFormat format,
                                               std::size_t rowAlignment = defaultRowAlignment);

// Start of pixel memory; null when the buffer has none.
std::byte* baseAddress(const PixelBuffer& buffer);

// The buffer's rows as a plane of T: std::byte, or the sample type of its format. Every buffer
// createPixelBuffer makes has rows a whole number of T apart.
template <class T>
PlaneView<T> planeOf(const PixelBuffer& buffer) {
  return {reinterpret_cast<T*>(baseAddress(buffer)), buffer.width, buffer.height,
          buffer.bytesPerRow / sizeof(T)};
}

// A working buffer that changes hands between the stages of a stream (base/frame_pool.h).
using PooledBuffer = Pooled<PixelBuffer>;

}  // namespace vantera
