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
  // Frames go to `out`, their progress lines to `progress`; `pool` copies them.
  FramesBehind(int out, int progress, const WorkPool& pool);
  FramesBehind(const FramesBehind&) = delete;
  FramesBehind& operator=(const FramesBehind&) = delete;

  // Waits for the frame before, then writes `frame` and after it `progressLine` on the worker,
  // from the caller's memory: it must stay as it is until reclaim of it, or the next call, has
  // returned. Once a write has failed (Fault::outputNotWritten), nothing more is written
  // and every call gives that failure.
  Status lend(std::span<const std::byte> frame, std::string progressLine);
  // Returns once the frame under way no longer reads `memory`.
  void reclaim(const std::byte* memory);
  // The same for the RGBA16 frame of a working buffer with memory, made first into the writer's
  // own copy, so the buffer is free again at once. Where no copy can be had, the frame is made in
  // the buffer's own memory and written before the call returns; its pixels are used up then.
  Status write(PixelBuffer& buffer, std::string progressLine);
  // Waits for the frame under way; the failure of a write, if one failed.
  Status finish();

 private:
  // Waits for the frame before; false when no copy of `size` bytes can be had.
  Result<bool> holdCopy(std::size_t size);
  void startWriting(std::span<const std::byte> frame, std::string progressLine);

  int out_;
  int progress_;
  const WorkPool& pool_;
  ByteString copy_;
  // The frame under way, and whether it lies in the caller's memory rather than in the copy.
  std::span<const std::byte> frame_;
  bool lent_ = false;
  std::string line_;
  // Set by the worker, read only after waiting for it.
  Status failure_;
  Background worker_;
};

}  // namespace vantera
