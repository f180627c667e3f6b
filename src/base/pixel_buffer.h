// Pixel buffers: owned pixel memory with a size, a pixel format, a padded row stride and the
// attribute map it was created with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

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

struct AttributeValue;
using AttributeMap = std::map<std::string, AttributeValue>;
using AttributeArray = std::vector<AttributeValue>;

// A typed attribute value: numbers, text, nested maps and arrays.
struct AttributeValue {
  std::variant<std::int64_t, std::uint32_t, double, bool, std::string, AttributeMap, AttributeArray> value;
  bool operator==(const AttributeValue&) const = default;
};

// Attribute keys the creation request understands.
inline constexpr const char* attributePixelFormat = "PixelFormatType";
inline constexpr const char* attributeWidth = "Width";
inline constexpr const char* attributeHeight = "Height";
inline constexpr const char* attributeSurfaceProperties = "IOSurfaceProperties";
// Optional: a wanted row alignment in bytes (a power of two, at least 16).
inline constexpr const char* attributeBytesPerRowAlignment = "BytesPerRowAlignment";

// Rows are padded to this many bytes unless the attributes ask for another alignment.
inline constexpr std::size_t defaultRowAlignment = 64;

struct FreeDeleter {
  void operator()(std::byte* memory) const;
};

enum class LockFlags { none = 0, readOnly = 1 };

// Row 0 is the top row of the image. `bytesPerRow` is at least width × bytes per pixel.
struct PixelBuffer {
  std::int64_t width = 0;
  std::int64_t height = 0;
  PixelFormat format = 0;
  std::size_t bytesPerRow = 0;
  AttributeMap attributes;
  std::unique_ptr<std::byte, FreeDeleter> memory;
  int locks = 0;
};

using PixelBufferRef = std::unique_ptr<PixelBuffer>;

// Makes a buffer of `width` × `height` pixels of `format`; `attributes` travel with it. Returns
// null when the request is refused: a size below 1, an unknown format, a byte count that
// overflows, or memory that cannot be had. The pixel memory is not cleared.
[[nodiscard]] PixelBufferRef createPixelBuffer(const AttributeMap& attributes, std::int64_t width,
                                               std::int64_t height, PixelFormat format);

void lockBaseAddress(PixelBuffer& buffer, LockFlags flags);
void unlockBaseAddress(PixelBuffer& buffer, LockFlags flags);
// Start of pixel memory; null when the buffer has none.
std::byte* baseAddress(const PixelBuffer& buffer);

}  // namespace vantera
