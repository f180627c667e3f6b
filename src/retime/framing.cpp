#include "retime/framing.h"

#include <string>
#include <utility>

#include "frames/buffer.h"
#include "frames/rgba16.h"
#include "retime/placement.h"

namespace vantera {
namespace {

Result<std::span<const std::byte>> framedRender(Framing& framing, Image image, double tx, double ty) {
  const Affine transform = placement(framing.width, framing.height, framing.zoom, tx, ty);
  const Rect frame{0, 0, double(framing.width), double(framing.height)};
  image = cropped(transformed(clampedToExtent(std::move(image)), transform), frame);
  if (!framing.target) {
    auto target = buffer(framing.pixelFormat, framing.width, framing.height, framing.rowAlignment);
    if (!target.ok()) return target.failure();
    framing.target = std::move(target.value());
  }
  if (auto failure = framing.context->render(image, *framing.target, frame)) {
    return *failure;
  }
  return rawInPlace(*framing.target, *framing.pool);
}

std::string progressLine(std::int64_t written) { return "f " + std::to_string(written) + "\n"; }

Status writeFrame(Framing& framing, std::span<const std::byte> bytes) {
  std::string line = progressLine(framing.written + 1);
  Status status = framing.behind != nullptr
                      ? framing.behind->write(bytes, std::move(line))
                      : writeWithProgress(framing.outFd, framing.progressFd, bytes, line);
  if (!status) ++framing.written;
  return status;
}

}  // namespace

Image sourceImage(const Framing& framing, const ByteString& bytes) {
  return imageFromBitmap(bytes.data.get(), framing.width, framing.height, std::size_t(framing.width) * 8);
}

Status emitSource(Framing& framing, const ByteString& bytes, double tx, double ty) {
  if (isStraight(framing.zoom, tx, ty)) return writeFrame(framing, bytes.view());
  auto output = framedRender(framing, sourceImage(framing, bytes), tx, ty);
  if (!output.ok()) return output.failure();
  return writeFrame(framing, output.value());
}

Status emitBuffer(Framing& framing, PixelBuffer& buffer, double tx, double ty) {
  auto output = isStraight(framing.zoom, tx, ty) ? rawInPlace(buffer, *framing.pool)
                                                 : framedRender(framing, imageFromBuffer(buffer), tx, ty);
  if (!output.ok()) return output.failure();
  return writeFrame(framing, output.value());
}

}  // namespace vantera
