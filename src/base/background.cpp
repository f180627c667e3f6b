/*
 * Runs tasks one at a time on a thread that outlives them. A Background borrows a Lane from the
 * pool, forwards its calls to it, and at its end settles it and hands it back, unless it was
 * abandoned. Owner and lane thread share one mutex and one condition: busy_ is set together with
 * the task and cleared once that has run, and what it threw stays in failure_ until a wait
 * collects it or the next start drops it.
 */
#include "base/background.h"

#include <utility>

namespace vantera {

// thread_ is the last member declared, so the mutex, the condition and the flags exist before
// work() reads them.
Lane::Lane() : thread_([this] { work(); }) {}

Lane::~Lane() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    stopping_ = true;
  }
  changed_.notify_all();
  // Not joinable when the lane deletes itself, because orphan() has detached the thread.
  if (thread_.joinable()) thread_.join();
}

void Lane::start(std::function<void()> task) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    failure_ = nullptr;
    task_ = std::move(task);
    busy_ = true;
  }
  changed_.notify_all();
}

void Lane::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

bool Lane::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !busy_; })) return false;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return true;
}

bool Lane::orphan() {
  const std::lock_guard lock(mutex_);
  if (!busy_) return false;
  orphaned_ = true;
  thread_.detach();
  return true;
}

void Lane::settle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  failure_ = nullptr;
}

void Lane::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return busy_ || stopping_; });
    if (!busy_) return;
    std::function<void()> task = std::move(task_);
    lock.unlock();
    std::exception_ptr failure;
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    // The task's captures end here, on the lane, before its owner learns that it is done.
    task = nullptr;
    lock.lock();
    if (orphaned_) {
      // Nobody owns the lane any more: it ends with its task, on its own thread, which is detached.
      busy_ = false;
      lock.unlock();
      delete this;
      return;
    }
    failure_ = failure;
    busy_ = false;
    changed_.notify_all();
  }
}

Background::Background(const WorkPool& pool) : pool_(pool), lane_(pool.borrowLane()) {}

Background::~Background() {
  if (abandoned_) return;
  lane_.settle();
  pool_.returnLane(lane_);
}

void Background::start(std::function<void()> task) { lane_.start(std::move(task)); }

void Background::wait() { lane_.wait(); }

bool Background::waitFor(std::chrono::milliseconds timeout) { return lane_.waitFor(timeout); }

void Background::abandon() {
  if (abandoned_) return;
  abandoned_ = true;
  pool_.abandonLane(lane_);
}

}  // namespace vantera
