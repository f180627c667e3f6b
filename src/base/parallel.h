// Work spread across cores: a fixed set of worker threads that runs contiguous stripes of an
// index range. The front end makes one for the process and hands it to the code that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vantera {

class WorkPool {
 public:
  // Runs work on `threads` threads in all, the calling thread included; 0 or less takes one per
  // core.
  explicit WorkPool(int threads = 0);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  int threads() const;

  // Calls `work(begin, end)` on stripes that cover [0, count) exactly once, in parallel, and
  // returns when all are done; the first exception a stripe throws is thrown here afterwards.
  // Stripes are at least `grain` long. Stripes may call parallelFor themselves.
  void parallelFor(std::int64_t count, std::int64_t grain,
                   const std::function<void(std::int64_t begin, std::int64_t end)>& work) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantera
