#include "retime/source_window.h"

#include <algorithm>
#include <limits>
#include <string>

namespace vantera {

namespace {

// Drops every frame below `index` - 1, and below `index` when `needed` lies above `index` - 1;
// at the lowest index nothing lies below.
void evictBefore(SourceWindow& window, std::int64_t index, std::int64_t needed) {
  if (index == std::numeric_limits<std::int64_t>::min()) return;
  const std::int64_t keep = needed > index - 1 ? index : index - 1;
  const auto end = window.cache.lower_bound(keep);
  window.cache.erase(window.cache.begin(), end);
}

}  // namespace

Result<const PooledBytes*> source(SourceWindow& window, std::int64_t index, const FrameReader& read,
                                  std::int64_t needed) {
  // Dropped before reading, so that a read can fill a dropped frame's memory again.
  evictBefore(window, index, needed);
  if (window.framesEmpty && index >= window.nextToRead) {
    if (index == std::numeric_limits<std::int64_t>::max()) {
      return fault(Fault::sourceEnds, {std::to_string(index)});
    }
    // Frames below index - 1 would be dropped at once; empty ones need not be read to skip them.
    window.nextToRead = std::max(window.nextToRead, index - 1);
  }
  while (index >= window.nextToRead) {
    auto frame = read();
    if (!frame.ok()) return frame.failure();
    if (!frame.value()) return fault(Fault::sourceEnds, {std::to_string(index)});
    window.cache.emplace(window.nextToRead, std::move(*frame.value()));
    ++window.nextToRead;
    // Skipped frames go as soon as they are read, so a jump ahead holds two frames, not all.
    evictBefore(window, index, needed);
  }
  const auto found = window.cache.find(index);
  if (found == window.cache.end()) {
    return fault(Fault::frameDropped, {std::to_string(index)});
  }
  return &found->second;
}

}  // namespace vantera
