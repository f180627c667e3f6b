// Writes small image files with OpenImageIO, for tests that decode them again.
#pragma once

#include <OpenImageIO/imageio.h>

#include <string>
#include <vector>

namespace vantera {

// Writes `pixels` (rows top first, `spec.nchannels` interleaved samples of `pixelType`) to
// `path` as samples of `spec.format`, in the file format its extension names. False when the
// writer refuses.
inline bool writeImageFile(const std::string& path, const OIIO::ImageSpec& spec,
                           const OIIO::TypeDesc& pixelType, const void* pixels) {
  // Converted here and padded: OpenImageIO 2.4's HEIF writer reads four rows' worth of bytes
  // from the start of each row it writes.
  std::vector<std::byte> converted(spec.image_bytes() + 4 * spec.scanline_bytes());
  if (!OIIO::convert_pixel_values(pixelType, pixels, spec.format, converted.data(),
                                  int(spec.image_pixels() * spec.nchannels))) {
    return false;
  }
  auto output = OIIO::ImageOutput::create(path);
  if (!output) {
    OIIO::geterror();
    return false;
  }
  const bool written =
      output->open(path, spec) && output->write_image(spec.format, converted.data()) && output->close();
  output->geterror();
  return written;
}

}  // namespace vantera
