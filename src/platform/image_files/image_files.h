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

// The bottom-left part of an image that a decode keeps: the columns 0 … width - 1 and the bottom
// `height` rows, or all of them where the image is smaller. By default the whole image.
struct KeptRegion {
  std::int64_t width = maxImagePixels;
  std::int64_t height = maxImagePixels;
};

// The memory a decoder that must hold a whole picture (HEIF, AVIF, lossless WebP, progressive
// JPEG) may take for a kept region: 16 bytes per kept pixel, but never less than 96 MiB (a phone
// camera's 12-megapixel HEIF photo) nor more than 4 GiB.
std::int64_t wholeDecodeBudget(const KeptRegion& kept);

// Decodes the first image of the regular file at `path` (relative to the working directory)
// into an image that owns its pixels: the `kept` part of it, so that memory follows the region
// asked for, not the size the file claims. Files are told apart by their content alone, never by
// their name, and only still-image formats are read: PNG, JPEG, TIFF, WebP, OpenEXR, GIF, BMP,
// HEIF and AVIF. Nothing else is opened, no other file is read, and nothing is printed. Rows are
// read one band, strip, tile or chunk at a time; where a format must be decoded whole, the decode
// is refused beforehand when its estimate passes wholeDecodeBudget.
// Samples are taken as sRGB-encoded whatever colour profile the file names, and as stored (alpha
// not premultiplied on reading); integer files give unsigned 16-bit samples, float files
// single-precision ones with values beyond [0, 1] kept, made finite as finiteColour and
// finiteAlpha describe (decoding.h). Grey gives R = G = B; without alpha, alpha is 1. No
// orientation tag is applied (a HEIF picture's own rotation and mirroring are). For files with a
// data window, the window's pixels form the image; for GIF, the logical screen does, transparent
// outside the file's first image.
// None when the path is not a regular file or holds a NUL, the file cannot be opened or decoded
// in full (truncated, corrupt, animated, volume or deep images), its layout is beyond
// layoutWithinBounds or a budget, or its pixels cannot be allocated. Rows are converted on
// `pool`; `progress`, when given, is raised whenever the decode gets on (the file opened, a band
// of rows read).
std::optional<Image> imageFromFile(const std::string& path, const WorkPool& pool, const KeptRegion& kept = {},
                                   Progress* progress = nullptr);

// A source of decoded image files, as imageFromFile describes them.
class ImageFiles {
 public:
  virtual ~ImageFiles() = default;
  // Fails when the file gives no image.
  virtual Result<Image> decode(const std::string& path, const KeptRegion& kept) = 0;
};

// imageFromFile of this binary, rows spread over `pool`, which must outlive it. A decode that
// stops getting on for a minute is given up: no image.
std::unique_ptr<ImageFiles> makeImageFiles(const WorkPool& pool);

}  // namespace vantera
