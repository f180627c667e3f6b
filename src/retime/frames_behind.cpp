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
    : out_(out), progress_(progress), pool_(pool) {}

Result<bool> FramesBehind::holdCopy(std::size_t size) {
  if (auto failure = finish()) return *failure;
  if (copy_.size != size) copy_ = allocateBytes(size);
  if (copy_.data == nullptr && size != 0) {
    copy_ = {};
    return false;
  }
  return true;
}

void FramesBehind::startWriting(std::string progressLine) {
  line_ = std::move(progressLine);
  worker_.start([this] { failure_ = writeWithProgress(out_, progress_, copy_.view(), line_); });
}

Status FramesBehind::write(std::span<const std::byte> frame, std::string progressLine) {
  auto held = holdCopy(frame.size());
  if (!held.ok()) return held.failure();
  // Without the memory for a copy the frame is written here and now.
  if (!held.value()) return writeWithProgress(out_, progress_, frame, progressLine);
  // Copied in stripes on all cores: the copy is the only part of the write left to the caller.
  constexpr std::int64_t stripe = std::int64_t(1) << 20;
  pool_.parallelFor((std::int64_t(frame.size()) + stripe - 1) / stripe, 1,
                    [&](std::int64_t begin, std::int64_t end) {
                      const auto first = std::size_t(begin * stripe);
                      const auto last = std::min(frame.size(), std::size_t(end * stripe));
                      std::memcpy(copy_.data.get() + first, frame.data() + first, last - first);
                    });
  startWriting(std::move(progressLine));
  return std::nullopt;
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
  startWriting(std::move(progressLine));
  return std::nullopt;
}

Status FramesBehind::finish() {
  worker_.wait();
  return failure_;
}

}  // namespace vantera
