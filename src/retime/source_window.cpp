#include "retime/source_window.h"

#include <limits>
#include <string>

namespace vantera {

namespace {

// Drops every frame below `index` - 1; at the lowest index nothing lies below.
void evictBefore(SourceWindow& window, std::int64_t index) {
  if (index == std::numeric_limits<std::int64_t>::min()) return;
  window.cache.erase(window.cache.begin(), window.cache.lower_bound(index - 1));
}

}  // namespace

Result<const ByteString*> source(SourceWindow& window, std::int64_t index, const FrameReader& read) {
  while (index >= window.nextToRead) {
    auto frame = read();
    if (!frame.ok()) return frame.failure();
    if (!frame.value()) return failed("Quelle endet vor Frame " + std::to_string(index));
    window.cache.emplace(window.nextToRead, std::move(*frame.value()));
    ++window.nextToRead;
    // Skipped frames go as soon as they are read, so a jump ahead holds two frames, not all.
    evictBefore(window, index);
  }
  evictBefore(window, index);
  const auto found = window.cache.find(index);
  if (found == window.cache.end()) {
    return failed("Frame " + std::to_string(index) + " ist schon verworfen");
  }
  return &found->second;
}

}  // namespace vantera
