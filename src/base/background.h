// A worker that runs a task beside its owner, one task at a time: for work whose result is wanted
// later (the next frame read while this one is made, a frame written while the next is made). Its
// thread is a lane of the pool's (base/parallel.h), lent for the worker's life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "base/parallel.h"

namespace vantera {

// One thread of the pool's that runs the tasks it is given one at a time.
class Lane {
 public:
  Lane();
  // Waits for a running task, then joins the thread.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // As Background's.
  void start(std::function<void()> task);
  void wait();
  bool waitFor(std::chrono::milliseconds timeout);
  // Waits for a running task and drops what it threw.
  void settle();
  // For a lane whose task was given up on: true when the task still runs, and the lane then
  // ends on its own once the task does (its owner must not end it); false when it is idle.
  bool orphan();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  std::exception_ptr failure_;
  bool busy_ = false;
  bool stopping_ = false;
  bool orphaned_ = false;
  std::thread thread_;
};

class Background {
 public:
  explicit Background(const WorkPool& pool);
  // Waits for a running task; what it threw is dropped.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts `task` on the worker, first waiting for the one before (whose failure is dropped;
  // collect it with wait() beforehand if it matters).
  void start(std::function<void()> task);
  // Returns when no task runs; throws what the last task threw, once.
  void wait();
  // The same, giving up after `timeout`: false when the task still runs then.
  bool waitFor(std::chrono::milliseconds timeout);
  // Gives up on the running task, which may never end: it is left to run on its lane, which is
  // never lent again, and the worker may end without waiting for it. Nothing the task touches may
  // belong to the caller. Start no task after this.
  void abandon();

 private:
  const WorkPool& pool_;
  Lane& lane_;
  bool abandoned_ = false;
};

}  // namespace vantera
