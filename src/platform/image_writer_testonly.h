// Writes small image files with OpenImageIO, for tests that decode them again.
#pragma once

#include <OpenImageIO/imageio.h>

#include <string>

namespace vantera {

// Writes `pixels` (rows top first, `spec.nchannels` interleaved samples of `pixelType`) to
// `path` as samples of `spec.format`, in the file format its extension names. False when the
// writer refuses.
inline bool writeImageFile(const std::string& path, const OIIO::ImageSpec& spec, OIIO::TypeDesc pixelType,
                           const void* pixels) {
  auto output = OIIO::ImageOutput::create(path);
  if (!output) {
    OIIO::geterror();
    return false;
  }
  const bool written = output->open(path, spec) && output->write_image(pixelType, pixels) && output->close();
  output->geterror();
  return written;
}

}  // namespace vantera
