// One worker thread that runs a task beside its owner, one task at a time: for work whose result
// is wanted later (the next pair's motion while this pair's frames are made).
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vantera {

class Background {
 public:
  Background();
  // Waits for a running task; what it threw is dropped.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts `task` on the worker, first waiting for the one before (whose failure is dropped;
  // collect it with wait() beforehand if it matters).
  void start(std::function<void()> task);
  // Returns when no task runs; throws what the last task threw, once.
  void wait();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  std::exception_ptr failure_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace vantera
