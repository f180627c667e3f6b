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

  // Waits for the frame before, then writes a copy of `frame` and after it `progressLine` on the
  // worker. Once a write has failed ("Ausgabe nicht geschrieben"), nothing more is written and
  // every call gives that failure.
  Status write(std::span<const std::byte> frame, std::string progressLine);
  // Waits for the frame under way; the failure of a write, if one failed.
  Status finish();

 private:
  int out_;
  int progress_;
  const WorkPool& pool_;
  ByteString copy_;
  std::string line_;
  // Set by the worker, read only after waiting for it.
  Status failure_;
  Background worker_;
};

}  // namespace vantera
