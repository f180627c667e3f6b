/*
 * Writes output frames one at a time on a background worker. Both forms of write first wait for
 * the frame before and stop at its failure, then hand over the next. The frame, its line and the
 * failure are shared with the worker without a lock, so they may be touched only while it is idle.
 */
#include "retime/frames_behind.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "frames/rgba16.h"
#include "frames/streams.h"

namespace vantera {

Status writeWithProgress(int out, int progress, std::span<const std::byte> frame,
                         std::string_view progressLine) {
  // A Status holding a value is a failure; an empty one means success.
  if (auto failure = writeOut(out, frame)) return failure;
  writeLine(progress, progressLine);
  return std::nullopt;
}

FramesBehind::FramesBehind(int out, int progress, const FramePool<ByteString>& memory, const WorkPool& pool)
    : out_(out), progress_(progress), memory_(memory), pool_(pool), worker_(pool) {}

void FramesBehind::startWriting(PooledBytes frame, std::string progressLine) {
  frame_ = std::move(frame);
  line_ = std::move(progressLine);
  worker_.start([this] {
    failure_ = writeWithProgress(out_, progress_, frame_->view(), line_);
    frame_.letGo();
  });
}

Status FramesBehind::write(PooledBytes frame, std::string progressLine) {
  if (auto failure = finish()) return failure;
  startWriting(std::move(frame), std::move(progressLine));
  return std::nullopt;
}

Status FramesBehind::write(PixelBuffer& buffer, std::string progressLine) {
  if (auto failure = finish()) return failure;
  // Four 16-bit channels make 8 bytes a pixel, without row padding: 5 x 37 pixels give 1480.
  const std::size_t size = std::size_t(buffer.width) * 8 * std::size_t(buffer.height);
  PooledBytes copy = memory_.take([size]() -> std::optional<ByteString> {
    ByteString made = allocateBytes(size);
    if (made.data == nullptr && size != 0) return std::nullopt;
    return made;
  });
  // The rows below fill exactly `size` bytes, so a pooled frame of another size cannot serve.
  // Writing directly here keeps the order, because finish() has already waited for the worker.
  if (!copy || copy->size != size) {
    auto frame = rawInPlace(buffer, pool_);
    if (!frame.ok()) return frame.failure();
    return writeWithProgress(out_, progress_, frame.value(), progressLine);
  }
  pool_.parallelFor(buffer.height, 16, [&](std::int64_t begin, std::int64_t end) {
    rawRows(buffer, copy->data.get(), begin, end);
  });
  startWriting(std::move(copy), std::move(progressLine));
  return std::nullopt;
}

Status FramesBehind::finish() {
  worker_.wait();
  return failure_;
}

}  // namespace vantera
