// The one runner of the process: it owns every thread the tool works on. The front end makes one
// pool for the process and hands it to the code that uses it.
//
// - Work spread across cores (parallelFor, both) runs as oneTBB tasks on oneTBB's workers. OpenCV
//   is built on oneTBB too, so its own parallel loops (the dense flow, resizing) run on the same
//   workers: there is one set of workers in the process, never two competing for the cores.
// - Work beside the caller that may wait for a file (read-ahead, write-behind, the next pair
//   prepared ahead) runs on lanes: threads the pool starts on first need, lends to one
//   Background at a time (base/background.h) and joins when it ends. A lane whose task is given
//   up on (a decode that stopped getting on) is never lent again and ends with its task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vantera {

class Lane;

class WorkPool {
 public:
  // Cuts work for `threads` threads (many pieces each); 1 runs everything on the calling thread,
  // 0 or less takes one per core the process may run on.
  explicit WorkPool(int threads = 0);
  // Joins the lanes; every Background made from the pool must have ended.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  int threads() const;

  // Calls `work(begin, end)` on stripes that cover [0, count) exactly once, in parallel, and
  // returns when all are done; the first exception a stripe throws is thrown here afterwards.
  // Stripes are at least `grain` long. Stripes may call parallelFor themselves.
  void parallelFor(std::int64_t count, std::int64_t grain,
                   const std::function<void(std::int64_t begin, std::int64_t end)>& work) const;

  // Calls `first` and `second` at the same time where cores are free for both, one after the
  // other otherwise, and returns when both are done; an exception either throws is thrown here
  // afterwards. Both may call parallelFor; neither may wait for the other.
  void both(const std::function<void()>& first, const std::function<void()>& second) const;

  // A lane for one Background, an idle one or a new one; handed back with returnLane, or given up
  // with abandonLane while its task may still run: it is never lent again, and it is joined at the
  // pool's end if its task has ended by then, else left to end with its task.
  Lane& borrowLane() const;
  void returnLane(Lane& lane) const;
  void abandonLane(Lane& lane) const;

 private:
  int threads_ = 1;
  mutable std::mutex lanesMutex_;
  mutable std::vector<std::unique_ptr<Lane>> lanes_;
  mutable std::vector<Lane*> idleLanes_;
  mutable std::vector<std::unique_ptr<Lane>> abandonedLanes_;
};

}  // namespace vantera
