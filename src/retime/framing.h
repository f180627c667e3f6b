// Output framing: a source frame or an interpolated buffer, zoomed and shifted when it is not
// straight, written as one RGBA16 frame and counted on the progress stream.
#pragma once

#include <cstdint>

#include "base/failure.h"
#include "base/pixel_buffer.h"
#include "frames/bytes.h"
#include "platform/rendering/rendering.h"
#include "retime/frames_behind.h"

namespace vantera {

struct Framing {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double zoom = 1;
  PixelFormat pixelFormat = pixelFormatRgbaHalf;
  std::size_t rowAlignment = defaultRowAlignment;
  RenderContext* context = nullptr;
  const WorkPool* pool = nullptr;
  int outFd = 1;
  int progressFd = 2;
  std::int64_t written = 0;
  // Framed renders go here, made once and reused for every frame.
  PixelBufferRef target;
  // Writes the frames on a worker where set; else they are written before the emit returns.
  FramesBehind* behind = nullptr;
};

// An RGBA16 frame of the run's size as an sRGB-encoded image, borrowing `bytes`.
Image sourceImage(const Framing& framing, const ByteString& bytes);

// Writes a copy entry: the bytes unchanged when straight, else their framed render. Written
// behind, the writer takes a share of the frame and lets go of it once written.
Status emitSource(Framing& framing, const PooledBytes& frame, double tx, double ty);
// Writes an interpolated entry: raw of the buffer when straight, else its framed render. The
// buffer's pixels may be used up: it may hold the RGBA16 frame afterwards.
Status emitBuffer(Framing& framing, PixelBuffer& buffer, double tx, double ty);

}  // namespace vantera
