// The one function of the image-file decoder module, looked up by name after loading it.
#pragma once

#include "base/parallel.h"
#include "platform/image_files/stall_guard.h"
#include "platform/rendering/rendering.h"

namespace vantera {

// Decodes `path` into `image` with rows spread over the caller's `pool` (the module is built from
// the same sources as the tool), raising `progress` as it gets on; false when the file gives no
// image (see imageFromFile).
using ImageFromFileEntry = bool (*)(const char* path, const WorkPool* pool, Image* image, Progress* progress);

inline constexpr const char* imageModuleEntry = "vanteraImageFromFile";
inline constexpr const char* imageModuleFile = "vantera-interp-images.so";

}  // namespace vantera
