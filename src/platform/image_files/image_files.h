// Image files decoded into images of the rendering service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/parallel.h"
#include "platform/image_files/stall_guard.h"
#include "platform/rendering/rendering.h"

namespace vantera {

// The most pixels a decoded image may have: 16384 × 16384, the largest frame the tool works on.
// Held as four samples per pixel, 2 bytes each for integer files and 4 for float files.
inline constexpr std::int64_t maxImagePixels = std::int64_t(1) << 28;

// What a file's header claims about its layout, as read before any pixel.
struct LayoutClaim {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t channels = 0;
  std::int64_t pixelBytes = 0;  // bytes of one pixel of all channels, as stored
  std::int64_t tileWidth = 0;   // 0 for an image in scanlines or strips
  std::int64_t tileHeight = 0;
  std::int64_t tileDepth = 0;
  std::int64_t rowsPerStrip = 0;  // 0 when the format has no strips
};

// Whether a decoder may be trusted with the claim: at most maxImagePixels pixels of at most 64
// stored bytes, rows of at most 64 MiB, and strips and tiles whose bytes stay within the
// image's bytes or 64 MiB, whichever is more. A claim beyond these would make decoders allocate tens of
// gigabytes, or count rows past 31 bits and never end.
bool layoutWithinBounds(const LayoutClaim& claim);

// Decodes the first image of the regular file at `path` (relative to the working directory)
// into an image that owns its pixels. Samples are taken as sRGB-encoded whatever colour profile
// the file names, and as stored (alpha not premultiplied on reading); integer files give
// unsigned 16-bit samples, float files single-precision ones with values beyond [0, 1] kept.
// Grey gives R = G = B; without alpha, alpha is 1. No orientation tag is applied; for files with
// a data window, the window's pixels form the image. None when the path is not a regular file
// or holds a NUL, the file cannot be opened or decoded (truncated, corrupt, volume or deep
// images), its layout is beyond layoutWithinBounds, or its pixels cannot be allocated.
// This is the decoder itself, linked into the binary that calls it, rows spread over `pool`.
// `progress`, when given, is raised whenever the decode gets on (the file opened, a band of rows
// read).
std::optional<Image> imageFromFile(const std::string& path, const WorkPool& pool,
                                   Progress* progress = nullptr);

// A source of decoded image files, as imageFromFile describes them.
class ImageFiles {
 public:
  virtual ~ImageFiles() = default;
  // Which decoder answers: "linked" or "module".
  virtual std::string_view implementation() const = 0;
  // Fails when the file gives no image.
  virtual Result<Image> decode(const std::string& path) = 0;
};

// imageFromFile of this binary (tests, benchmarks, the module itself), rows spread over `pool`,
// which must outlive it.
std::unique_ptr<ImageFiles> makeLinkedImageFiles(const WorkPool& pool);
// The decoder module, loaded at the first decode from beside the binary (a build tree) or from
// lib/vantera-interp/ (installed). When it cannot be loaded, no file decodes. A decode that stops
// getting on for a minute is given up: no image.
std::unique_ptr<ImageFiles> makeModuleImageFiles(const WorkPool& pool);

}  // namespace vantera
