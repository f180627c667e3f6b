#include "base/parallel.h"

#include "base/background.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>

namespace vantera {

// Work started from several threads at once (a frame's synthesis beside the next pair's motion)
// is shared out over the same oneTBB workers; OpenCV's own parallel loop would run all but the
// first of them alone on their callers.
namespace {

// The cores this process may run on (a `taskset` narrows them), or the machine's when unknown.
int availableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return std::max(1, CPU_COUNT(&cores));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

WorkPool::WorkPool(int threads) : threads_(threads > 0 ? threads : availableCores()) {}

WorkPool::~WorkPool() {
  for (auto& lane : abandonedLanes_) {
    if (lane->orphan()) static_cast<void>(lane.release());
  }
}

Lane& WorkPool::borrowLane() const {
  const std::lock_guard lock(lanesMutex_);
  if (idleLanes_.empty()) {
    lanes_.push_back(std::make_unique<Lane>());
    return *lanes_.back();
  }
  Lane* lane = idleLanes_.back();
  idleLanes_.pop_back();
  return *lane;
}

void WorkPool::returnLane(Lane& lane) const {
  const std::lock_guard lock(lanesMutex_);
  idleLanes_.push_back(&lane);
}

void WorkPool::abandonLane(Lane& lane) const {
  const std::lock_guard lock(lanesMutex_);
  for (auto owned = lanes_.begin(); owned != lanes_.end(); ++owned) {
    if (owned->get() == &lane) {
      abandonedLanes_.push_back(std::move(*owned));
      lanes_.erase(owned);
      return;
    }
  }
}

int WorkPool::threads() const { return threads_; }

void WorkPool::parallelFor(std::int64_t count, std::int64_t grain,
                           const std::function<void(std::int64_t begin, std::int64_t end)>& work) const {
  if (count <= 0) return;
  grain = std::max<std::int64_t>(grain, 1);
  const std::int64_t stripes = (count + grain - 1) / grain;
  // Piece bounds are count × piece / pieces, which must not overflow.
  if (stripes <= 1 || threads_ == 1 || count > INT32_MAX) {
    work(0, count);
    return;
  }
  // Many pieces per thread even out stripes of unequal cost (rows along motion edges cost several
  // times the others); a piece costs the scheduler about a microsecond.
  const auto pieces = int(std::min<std::int64_t>(stripes, std::int64_t(threads_) * 16));
  std::mutex failureMutex;
  std::exception_ptr failure;
  tbb::parallel_for(
      tbb::blocked_range<int>(0, pieces, 1),
      [&](const tbb::blocked_range<int>& range) {
        try {
          const std::int64_t begin = count * range.begin() / pieces;
          const std::int64_t end = count * range.end() / pieces;
          if (begin < end) work(begin, end);
        } catch (...) {
          const std::lock_guard lock(failureMutex);
          if (!failure) failure = std::current_exception();
        }
      },
      tbb::simple_partitioner());
  if (failure) std::rethrow_exception(failure);
}

void WorkPool::both(const std::function<void()>& first, const std::function<void()>& second) const {
  if (threads_ == 1) {
    first();
    second();
    return;
  }
  tbb::parallel_invoke(first, second);
}

}  // namespace vantera
