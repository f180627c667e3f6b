// Creation of every pixel buffer the tool holds, and the byte counts of its frame formats.
#pragma once

#include <cstdint>
#include <optional>

#include "base/failure.h"
#include "base/pixel_buffer.h"

namespace vantera {

// A buffer of `width` × `height` in `format`. The caller's attributes are copied and extended by
// pixel format, width, height and surface properties, which replace the caller's own entries.
// Fails with "Kein Speicher für Bildpuffer" whenever the buffer cannot be made.
Result<PixelBufferRef> buffer(const AttributeMap& attributes, PixelFormat format, std::int64_t width,
                              std::int64_t height);

// width × height × bytesPerPixel [bytes], or none when it does not fit a signed 64-bit count.
// Sizes are not checked otherwise: a negative width gives a count of 0 or below.
std::optional<std::int64_t> frameByteCount(std::int64_t width, std::int64_t height,
                                           std::int64_t bytesPerPixel);

inline const char* const noMemoryMessage = "Kein Speicher für Bildpuffer";

}  // namespace vantera
