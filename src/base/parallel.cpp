#include "base/parallel.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vantera {
namespace {

// One call of parallelFor: its stripes are claimed one by one, by the caller and by the workers.
struct Job {
  const std::function<void(std::int64_t, std::int64_t)>* work = nullptr;
  std::int64_t count = 0;
  int pieces = 0;
  int claimed = 0;
  int finished = 0;
  std::exception_ptr failure;
};

}  // namespace

struct WorkPool::State {
  int threads = 1;
  std::mutex mutex;
  std::condition_variable wake;      // workers: a job has pieces left, or the pool ends
  std::condition_variable finished;  // callers: a piece of some job finished
  std::deque<Job*> jobs;             // jobs with pieces not yet claimed
  bool ending = false;
  std::vector<std::thread> workers;

  // Claims the next piece of `job` under `lock`, runs it unlocked and records it. The job leaves
  // the queue with its last claim, so nothing reads it once its caller has seen it finished.
  void runPiece(Job& job, std::unique_lock<std::mutex>& lock) {
    const int piece = job.claimed++;
    if (job.claimed == job.pieces) jobs.erase(std::find(jobs.begin(), jobs.end(), &job));
    lock.unlock();
    std::exception_ptr failure;
    try {
      const std::int64_t begin = job.count * piece / job.pieces;
      const std::int64_t end = job.count * (piece + 1) / job.pieces;
      if (begin < end) (*job.work)(begin, end);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !job.failure) job.failure = failure;
    if (++job.finished == job.pieces) finished.notify_all();
  }

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return ending || !jobs.empty(); });
      if (ending) return;
      runPiece(*jobs.front(), lock);
    }
  }
};

WorkPool::WorkPool(int threads) : state_(std::make_unique<State>()) {
  if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
  state_->threads = threads;
  for (int k = 1; k < threads; ++k) state_->workers.emplace_back([state = state_.get()] { state->serve(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
  }
  state_->wake.notify_all();
  for (std::thread& worker : state_->workers) worker.join();
}

int WorkPool::threads() const { return state_->threads; }

void WorkPool::parallelFor(std::int64_t count, std::int64_t grain,
                           const std::function<void(std::int64_t begin, std::int64_t end)>& work) const {
  if (count <= 0) return;
  grain = std::max<std::int64_t>(grain, 1);
  const std::int64_t stripes = (count + grain - 1) / grain;
  // Piece bounds are count × piece / pieces, which must not overflow.
  if (stripes <= 1 || state_->threads == 1 || count > INT32_MAX) {
    work(0, count);
    return;
  }
  // A few pieces per thread even out stripes of unequal cost.
  Job job;
  job.work = &work;
  job.count = count;
  job.pieces = int(std::min<std::int64_t>(stripes, std::int64_t(state_->threads) * 4));
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(&job);
  state_->wake.notify_all();
  while (job.claimed < job.pieces) state_->runPiece(job, lock);
  state_->finished.wait(lock, [&] { return job.finished == job.pieces; });
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace vantera
