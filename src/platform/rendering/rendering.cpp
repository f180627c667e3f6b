/*
 * Builds image recipes by value: the two factories borrow pixel memory with a null owner, and the
 * later steps change only the recipe, so no sample is read before a context renders it.
 */
#include "platform/rendering/rendering.h"

namespace vantera {

Image imageFromBitmap(const std::byte* data, std::int64_t width, std::int64_t height,
                      std::size_t bytesPerRow) {
  Image image;
  image.pixels = {{data, width, height, bytesPerRow}, SampleType::uint16, nullptr};
  return image;
}

Image imageFromBuffer(const PixelBuffer& buffer) {
  Image image;
  image.pixels = {planeOf<const std::byte>(buffer), SampleType::half, nullptr};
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
  // A second crop replaces the first instead of intersecting it.
  image.crop = rect;
  image.cropped = true;
  return image;
}

}  // namespace vantera
