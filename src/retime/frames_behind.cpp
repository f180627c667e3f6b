#include "retime/frames_behind.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "frames/rgba16.h"
#include "frames/streams.h"

namespace vantera {

Status writeWithProgress(int out, int progress, std::span<const std::byte> frame,
                         std::string_view progressLine) {
  if (auto failure = writeOut(out, frame)) return failure;
  writeLine(progress, progressLine);
  return std::nullopt;
}

FramesBehind::FramesBehind(int out, int progress, const WorkPool& pool)
    : out_(out), progress_(progress), pool_(pool), worker_(pool) {}

Result<bool> FramesBehind::holdCopy(std::size_t size) {
  if (auto failure = finish()) return *failure;
  if (copy_.size != size) copy_ = allocateBytes(size);
  if (copy_.data == nullptr && size != 0) {
    copy_ = {};
    return false;
  }
  return true;
}

void FramesBehind::startWriting(std::span<const std::byte> frame, std::string progressLine) {
  frame_ = frame;
  line_ = std::move(progressLine);
  worker_.start([this] { failure_ = writeWithProgress(out_, progress_, frame_, line_); });
}

Status FramesBehind::lend(std::span<const std::byte> frame, std::string progressLine) {
  if (auto failure = finish()) return failure;
  lent_ = true;
  startWriting(frame, std::move(progressLine));
  return std::nullopt;
}

void FramesBehind::reclaim(const std::byte* memory) {
  if (!lent_ || memory == nullptr || memory != frame_.data()) return;
  worker_.wait();
  lent_ = false;
}

Status FramesBehind::write(PixelBuffer& buffer, std::string progressLine) {
  auto held = holdCopy(std::size_t(buffer.width) * 8 * std::size_t(buffer.height));
  if (!held.ok()) return held.failure();
  if (!held.value()) {
    auto frame = rawInPlace(buffer, pool_);
    if (!frame.ok()) return frame.failure();
    return writeWithProgress(out_, progress_, frame.value(), progressLine);
  }
  pool_.parallelFor(buffer.height, 16, [&](std::int64_t begin, std::int64_t end) {
    rawRows(buffer, copy_.data.get(), begin, end);
  });
  startWriting(copy_.view(), std::move(progressLine));
  return std::nullopt;
}

Status FramesBehind::finish() {
  worker_.wait();
  lent_ = false;
  return failure_;
}

}  // namespace vantera
