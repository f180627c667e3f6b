// Output frames written on a worker, each followed by its progress line, so that the next frame
// is made while the host takes this one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/background.h"
#include "base/failure.h"
#include "base/parallel.h"
#include "base/pixel_buffer.h"
#include "frames/bytes.h"

namespace vantera {

// Writes `frame` to `out` and, once it is written whole, `progressLine` to `progress`; fails as
// writeOut does, writing no line.
Status writeWithProgress(int out, int progress, std::span<const std::byte> frame,
                         std::string_view progressLine);

class FramesBehind {
 public:
  // Frames go to `out`, their progress lines to `progress`; `pool` copies them into frames of
  // `memory`, which must outlive the writer.
  FramesBehind(int out, int progress, const FramePool<ByteString>& memory, const WorkPool& pool);
  FramesBehind(const FramesBehind&) = delete;
  FramesBehind& operator=(const FramesBehind&) = delete;

  // Waits for the frame before, then writes `frame` and after it `progressLine` on the worker,
  // and lets go of the frame once it is written. Nobody may change the frame meanwhile (a source
  // frame is handed in as a share of the window's). Once a write has failed
  // (Fault::outputNotWritten), nothing more is written and every call gives that failure.
  Status write(PooledBytes frame, std::string progressLine);
  // The same for the RGBA16 frame of a working buffer with memory, made first into a frame of
  // the writer's pool, so the buffer is free again at once. Where no such frame can be had, the
  // frame is made in the buffer's own memory and written before the call returns; its pixels are
  // used up then.
  Status write(PixelBuffer& buffer, std::string progressLine);
  // Waits for the frame under way; the failure of a write, if one failed.
  Status finish();

 private:
  void startWriting(PooledBytes frame, std::string progressLine);

  int out_;
  int progress_;
  const FramePool<ByteString>& memory_;
  const WorkPool& pool_;
  // The frame under way, let go of by the worker once written.
  PooledBytes frame_;
  std::string line_;
  // Set by the worker, read only after waiting for it.
  Status failure_;
  Background worker_;
};

}  // namespace vantera
