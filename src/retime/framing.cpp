#include "retime/framing.h"

#include <string>
#include <utility>

#include "frames/buffer.h"
#include "frames/rgba16.h"
#include "retime/placement.h"

namespace vantera {
namespace {

// The framed render of `image` in the framing's own buffer, made once and reused.
Result<PixelBuffer*> framedRender(Framing& framing, Image image, double tx, double ty) {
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
  return framing.target.get();
}

std::string progressLine(std::int64_t written) { return "f " + std::to_string(written) + "\n"; }

// Writes the next frame by `write`, given its progress line, and counts it once written.
template <class Write>
Status writeCounted(Framing& framing, const Write& write) {
  Status status = write(progressLine(framing.written + 1));
  if (!status) ++framing.written;
  return status;
}

// Writes `bytes` before returning, after the frame under way behind, if any.
Status writeFrame(Framing& framing, std::span<const std::byte> bytes) {
  if (framing.behind != nullptr) {
    if (auto failure = framing.behind->finish()) return failure;
  }
  return writeCounted(framing, [&](const std::string& line) {
    return writeWithProgress(framing.outFd, framing.progressFd, bytes, line);
  });
}

// The RGBA16 frame of a working buffer: made into the writer's copy where frames are written
// behind, else in the buffer's own memory.
Status writeBuffer(Framing& framing, PixelBuffer& buffer) {
  if (framing.behind != nullptr && baseAddress(buffer) != nullptr) {
    return writeCounted(framing,
                        [&](std::string line) { return framing.behind->write(buffer, std::move(line)); });
  }
  auto frame = rawInPlace(buffer, *framing.pool);
  if (!frame.ok()) return frame.failure();
  return writeFrame(framing, frame.value());
}

}  // namespace

Image sourceImage(const Framing& framing, const ByteString& bytes) {
  return imageFromBitmap(bytes.data.get(), framing.width, framing.height, std::size_t(framing.width) * 8);
}

Status emitSource(Framing& framing, const PooledBytes& frame, double tx, double ty) {
  if (isStraight(framing.zoom, tx, ty)) {
    if (framing.behind == nullptr) return writeFrame(framing, frame->view());
    return writeCounted(
        framing, [&](std::string line) { return framing.behind->write(frame.share(), std::move(line)); });
  }
  auto output = framedRender(framing, sourceImage(framing, *frame), tx, ty);
  if (!output.ok()) return output.failure();
  return writeBuffer(framing, *output.value());
}

Status emitBuffer(Framing& framing, PixelBuffer& buffer, double tx, double ty) {
  if (isStraight(framing.zoom, tx, ty)) return writeBuffer(framing, buffer);
  auto output = framedRender(framing, imageFromBuffer(buffer), tx, ty);
  if (!output.ok()) return output.failure();
  return writeBuffer(framing, *output.value());
}

}  // namespace vantera
