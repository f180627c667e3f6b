// Creation of every pixel buffer the tool holds, and the byte counts of its frame formats.
#pragma once

#include <cstdint>
#include <optional>

#include "base/failure.h"
#include "base/parallel.h"
#include "base/pixel_buffer.h"
#include "frames/bytes.h"

namespace vantera {

// A buffer of `width` × `height` in `format`, rows `rowAlignment` bytes apart (see
// createPixelBuffer). Fails with Fault::noMemory whenever it cannot be made.
Result<PixelBufferRef> buffer(PixelFormat format, std::int64_t width, std::int64_t height,
                              std::size_t rowAlignment = defaultRowAlignment);

// width × height × bytesPerPixel [bytes], or none when it does not fit a signed 64-bit count.
// Sizes are not checked otherwise: a negative width gives a count of 0 or below.
std::optional<std::int64_t> frameByteCount(std::int64_t width, std::int64_t height,
                                           std::int64_t bytesPerPixel);

}  // namespace vantera
