/*
 * Decodes only the frame-sized region of an image, then renders it at the origin; a failed decode
 * leaves the target untouched.
 */
#include "frames/load.h"

namespace vantera {

Status load(ImageFiles& files, const std::string& path, PixelBuffer& target, RenderContext& context,
            std::int64_t width, std::int64_t height) {
  const auto image = files.decode(path, KeptRegion{width, height});
  if (!image.ok()) return fault(Fault::imageUnreadable, {path});
  return context.render(image.value(), target, Rect{0, 0, double(width), double(height)});
}

}  // namespace vantera
