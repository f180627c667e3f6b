// The one function of the image-file decoder module, looked up by name after loading it.
#pragma once

#include "platform/rendering.h"
#include "platform/stall_guard.h"

namespace vantera {

// Decodes `path` into `image`, raising `progress` as it gets on; false when the file gives no
// image (see imageFromFile).
using ImageFromFileEntry = bool (*)(const char* path, Image* image, Progress* progress);

inline constexpr const char* imageModuleEntry = "vanteraImageFromFile";
inline constexpr const char* imageModuleFile = "vantera-interp-images.so";

}  // namespace vantera
