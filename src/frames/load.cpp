#include "frames/load.h"

#include "platform/image_files/image_files.h"

namespace vantera {

Status load(const std::string& path, PixelBuffer& target, RenderContext& context, std::int64_t width,
            std::int64_t height) {
  const auto image = imageFromFile(path);
  if (!image) return failed("Bild nicht lesbar: " + path);
  context.render(*image, target, Rect{0, 0, double(width), double(height)}, ColorSpace::linearSrgb);
  return std::nullopt;
}

}  // namespace vantera
