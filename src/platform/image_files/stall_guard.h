// Work on a thread of its own, given up when it stops making progress: some decoders, fed a
// file that lies, loop without end inside one library call, which no caller can interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vantera {

// A count that guarded work raises whenever it gets on; any change counts as progress.
using Progress = std::atomic<std::uint64_t>;

// Runs `work` on a thread of its own and gives its result, or none once `work` has gone
// `stall` without raising its progress. A thread given up on is left to run, detached, on its
// own copy of `work` and its own result slot, so it can touch nothing of the caller's; the
// process is expected to end soon after (a decode that never ends fails the run).
template <class T>
std::optional<T> runUnlessStalled(std::function<std::optional<T>(Progress&)> work,
                                  std::chrono::milliseconds stall) {
  struct State {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<T> result;
    Progress progress{0};
  };
  const auto state = std::make_shared<State>();
  std::thread worker([state, work = std::move(work)] {
    auto result = work(state->progress);
    const std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->done = true;
    state->finished.notify_all();
  });
  std::unique_lock lock(state->mutex);
  for (std::uint64_t seen = state->progress.load();;) {
    if (state->finished.wait_for(lock, stall, [&] { return state->done; })) break;
    const std::uint64_t now = state->progress.load();
    if (now == seen) {
      worker.detach();
      return std::nullopt;
    }
    seen = now;
  }
  lock.unlock();
  worker.join();
  return std::move(state->result);
}

}  // namespace vantera
