// The image-rendering service: images as small recipes (pixels, clamping, a transform, a crop)
// and a context that renders them into pixel buffers as linear-light half floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/failure.h"
#include "base/geometry.h"
#include "base/parallel.h"
#include "base/pixel_buffer.h"
#include "base/plane.h"

namespace vantera {

// The samples of an image, each with one meaning. Colour has sRGB primaries, with (encoded) or
// without (linear light, extended range) the sRGB transfer function of IEC 61966-2-1; alpha is
// linear. Images render into linear light, the tool's working colour space.
enum class SampleType {
  uint16,   // unsigned 16-bit, sRGB-encoded: RGBA16 frames and integer image files
  half,     // half floats, linear light: working buffers
  float32,  // 32-bit floats, sRGB-encoded: float image files, values beyond [0, 1] kept
};

// Pixels that an image reads: a plane of bytes (its stride in bytes, row 0 on top), four samples
// R G B A per pixel. `owner` keeps decoded pixels alive; borrowed pixels must outlive every render
// of the image.
struct ImagePixels : PlaneView<const std::byte> {
  SampleType sampleType = SampleType::uint16;
  std::shared_ptr<const void> owner;
};

// A recipe: the pixels, whether their edges repeat without end, a transform from the pixels'
// own space (extent (0, 0, width, height)) into image space, and an optional crop in image
// space. Outside the extent of an unclamped image, and outside the crop, pixels are transparent
// black. Recipes are built in the order clamp, transform, crop, each step at most once.
struct Image {
  ImagePixels pixels;
  bool clampedToExtent = false;
  Affine transform;
  bool cropped = false;
  Rect crop;
};

// An RGBA16 bitmap of sRGB-encoded unsigned 16-bit samples, borrowed.
Image imageFromBitmap(const std::byte* data, std::int64_t width, std::int64_t height,
                      std::size_t bytesPerRow);
// The linear-light pixels of an RGhA buffer, borrowed.
Image imageFromBuffer(const PixelBuffer& buffer);
// Clamping applies to the pixels' own extent, so it comes before any transform.
Image clampedToExtent(Image image);
Image transformed(Image image, const Affine& transform);
Image cropped(Image image, const Rect& rect);

// Renders images into RGhA buffers.
class RenderContext {
 public:
  virtual ~RenderContext() = default;
  // Fills `target` with the image's pixels inside `bounds` (image space, bottom-left origin);
  // the top edge of `bounds` lands on row 0, in linear light. Fails with Fault::bufferUnreadable
  // when `target` is not an RGhA buffer with memory.
  virtual Status render(const Image& image, PixelBuffer& target, const Rect& bounds) = 0;
};

// The context of this platform: working colour space extended linear sRGB, separable bilinear
// resampling at pixel centres, rows spread over `pool`, which must outlive the context. Transforms
// are taken as scales and translations: rotation and shear terms are not applied.
std::unique_ptr<RenderContext> makeRenderContext(const WorkPool& pool);

}  // namespace vantera
