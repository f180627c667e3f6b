// Work spread across cores in contiguous stripes of an index range. The front end makes one pool
// for the process and hands it to the code that uses it; the stripes run on oneTBB's workers,
// which OpenCV's algorithms use too, so there is one set of workers in the process.
#pragma once

#include <cstdint>
#include <functional>

namespace vantera {

class WorkPool {
 public:
  // Cuts work for `threads` threads (many pieces each); 1 runs everything on the calling thread,
  // 0 or less takes one per core the process may run on.
  explicit WorkPool(int threads = 0);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  int threads() const;

  // Calls `work(begin, end)` on stripes that cover [0, count) exactly once, in parallel, and
  // returns when all are done; the first exception a stripe throws is thrown here afterwards.
  // Stripes are at least `grain` long. Stripes may call parallelFor themselves.
  void parallelFor(std::int64_t count, std::int64_t grain,
                   const std::function<void(std::int64_t begin, std::int64_t end)>& work) const;

 private:
  int threads_ = 1;
};

}  // namespace vantera
