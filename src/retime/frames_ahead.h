// A stream's frames read one ahead on a worker, so that whoever writes them makes the next frame
// while this one is worked on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/background.h"
#include "base/failure.h"
#include "base/parallel.h"
#include "frames/bytes.h"

namespace vantera {

class FramesAhead {
 public:
  // Frames of `frameBytes` (more than 0) bytes from `in`, read into frames of `memory`, which must
  // outlive the reader; after each frame taken, the next one is read ahead as long as fewer than
  // `frames` have been read, so no byte past them is ever read. Without a pipe to call off a
  // waiting read, every frame is read when it is asked for. The worker is a lane of `pool`.
  FramesAhead(int in, std::int64_t frameBytes, std::int64_t frames, const FramePool<ByteString>& memory,
              const WorkPool& pool);
  // Calls off a read still waiting for input and waits for it.
  ~FramesAhead();
  FramesAhead(const FramesAhead&) = delete;
  FramesAhead& operator=(const FramesAhead&) = delete;

  // The next frame, none at a clean end of input, or a failure as readExactly gives them.
  Result<std::optional<PooledBytes>> next();
  // Whether next() answers without waiting on the writer: the frame ahead is in, or bytes (or
  // the end) are waiting to be read.
  bool ready() const;

 private:
  Result<std::optional<PooledBytes>> read() const;

  int in_;
  std::int64_t frameBytes_;
  std::int64_t unread_;
  const FramePool<ByteString>& memory_;
  int cancel_[2] = {-1, -1};
  // The frame read ahead, handed over by the worker once it has ended.
  std::optional<Result<std::optional<PooledBytes>>> read_;
  std::atomic<bool> done_ = false;
  bool underWay_ = false;
  std::optional<Background> worker_;
};

}  // namespace vantera
