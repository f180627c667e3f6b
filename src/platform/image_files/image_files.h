// Image files decoded into images of the rendering service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/rendering/rendering.h"

namespace vantera {

// The most pixels a decoded image may have: 16384 × 16384, the largest frame the tool works on.
// Held as four samples per pixel, 2 bytes each for integer files and 4 for float files.
inline constexpr std::int64_t maxImagePixels = std::int64_t(1) << 28;

// Decodes the first image of the regular file at `path` (relative to the working directory)
// into an image that owns its pixels. Samples are taken as sRGB-encoded whatever colour profile
// the file names, and as stored (alpha not premultiplied on reading); integer files give
// unsigned 16-bit samples, float files single-precision ones with values beyond [0, 1] kept.
// Grey gives R = G = B; without alpha, alpha is 1. No orientation tag is applied; for files with
// a data window, the window's pixels form the image. None when the path is not a regular file
// or holds a NUL, the file cannot be opened or decoded (truncated, corrupt, volume or deep
// images), or its pixels would exceed maxImagePixels or cannot be allocated.
std::optional<Image> imageFromFile(const std::string& path);

}  // namespace vantera
