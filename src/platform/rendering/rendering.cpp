#include "platform/rendering/rendering.h"

#include <algorithm>

namespace vantera {

Image imageFromBitmap(const std::byte* data, std::int64_t width, std::int64_t height,
                      std::size_t bytesPerRow) {
  Image image;
  image.pixels = {data, width, height, bytesPerRow, SampleType::uint16, nullptr};
  return image;
}

Image imageFromBuffer(const PixelBuffer& buffer) {
  Image image;
  image.pixels = {baseAddress(buffer), buffer.width,     buffer.height,
                  buffer.bytesPerRow,  SampleType::half, nullptr};
  return image;
}

Image clampedToExtent(Image image) {
  image.clampedToExtent = true;
  return image;
}

Image transformed(Image image, const Affine& transform) {
  image.transform = concatenated(image.transform, transform);
  return image;
}

Image cropped(Image image, const Rect& rect) {
  if (!image.cropped) {
    image.crop = rect;
    image.cropped = true;
    return image;
  }
  const double left = std::max(image.crop.x, rect.x);
  const double bottom = std::max(image.crop.y, rect.y);
  const double right = std::min(image.crop.x + image.crop.width, rect.x + rect.width);
  const double top = std::min(image.crop.y + image.crop.height, rect.y + rect.height);
  image.crop = {left, bottom, std::max(0.0, right - left), std::max(0.0, top - bottom)};
  return image;
}

}  // namespace vantera
