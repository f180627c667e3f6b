// Work on a lane of its own, given up when it stops making progress: some decoders, fed a file
// that lies, loop without end inside one library call, which no caller can interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/background.h"
#include "base/parallel.h"

namespace vantera {

// A count that guarded work raises whenever it gets on; any change counts as progress.
using Progress = std::atomic<std::uint64_t>;

// Runs `work` on a lane of `pool` and gives its result, or none once `work` has gone `stall`
// without raising its progress. Work given up on is left to run on its lane (base/background.h),
// on its own copy of `work` and its own result slot, so it can touch nothing of the caller's; the
// process is expected to end soon after (a decode that never ends fails the run).
template <class T>
std::optional<T> runUnlessStalled(const WorkPool& pool, std::function<std::optional<T>(Progress&)> work,
                                  std::chrono::milliseconds stall) {
  struct State {
    std::optional<T> result;
    Progress progress{0};
  };
  const auto state = std::make_shared<State>();
  Background worker(pool);
  worker.start([state, work = std::move(work)] { state->result = work(state->progress); });
  for (std::uint64_t seen = state->progress.load();;) {
    if (worker.waitFor(stall)) break;
    const std::uint64_t now = state->progress.load();
    if (now == seen) {
      worker.abandon();
      return std::nullopt;
    }
    seen = now;
  }
  return std::move(state->result);
}

}  // namespace vantera
