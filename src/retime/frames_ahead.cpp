#include "retime/frames_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "frames/streams.h"

namespace vantera {

FramesAhead::FramesAhead(int in, std::int64_t frameBytes, std::int64_t frames,
                         const FramePool<ByteString>& memory, const WorkPool& pool)
    : in_(in), frameBytes_(frameBytes), unread_(frames), memory_(memory) {
  if (::pipe2(cancel_, O_CLOEXEC) != 0) {
    cancel_[0] = cancel_[1] = -1;
  } else {
    worker_.emplace(pool);
  }
}

FramesAhead::~FramesAhead() {
  if (underWay_) {
    const char stop = 1;
    while (::write(cancel_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    try {
      worker_->wait();
    } catch (...) {
      // The frame was not wanted any more.
    }
  }
  worker_.reset();
  for (const int fd : cancel_) {
    if (fd >= 0) ::close(fd);
  }
}

Result<std::optional<PooledBytes>> FramesAhead::next() {
  std::optional<Result<std::optional<PooledBytes>>> frame;
  if (underWay_) {
    worker_->wait();
    underWay_ = false;
    frame = std::move(read_);
    read_.reset();
  } else {
    --unread_;
    frame.emplace(read());
  }
  if (worker_ && unread_ > 0 && frame->ok() && frame->value()) {
    --unread_;
    done_ = false;
    underWay_ = true;
    worker_->start([this] {
      read_.emplace(read());
      done_ = true;
    });
  }
  return std::move(*frame);
}

Result<std::optional<PooledBytes>> FramesAhead::read() const {
  return readPooled(in_, frameBytes_, memory_, cancel_[0]);
}

// A frame under way whose bytes still arrive is being written out whole by a writer that does
// not wait for anything first.
bool FramesAhead::ready() const { return (underWay_ && done_.load()) || inputWaiting(in_); }

}  // namespace vantera
