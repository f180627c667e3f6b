/*
 * Exercises the pool's two ways of spreading work, parallelFor and both, by counting what the
 * callbacks covered. The counters are atomic where stripes may run at once, and they are read
 * after the calls have returned or the calling threads have been joined. Thread counts include 1,
 * where the pool runs the work directly on the caller instead of passing it to oneTBB.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantera {
namespace {

TEST(WorkPool, CoversEveryIndexOnceWhateverTheThreadsCountAndGrain) {
  for (const int threads : {1, 2, 3, 16}) {
    const WorkPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (const std::int64_t count : {0, 1, 2, 15, 16, 31, 1000, 4097}) {
      // Grain 0 is raised to 1 by the pool, and 5000 exceeds each count, so that work arrives as a
      // single call.
      for (const std::int64_t grain : {0, 1, 7, 64, 5000}) {
        std::vector<std::atomic<int>> visits(static_cast<std::size_t>(count));
        pool.parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
          // The callback never gets an empty stripe; for count 0 it is not called at all.
          EXPECT_LT(begin, end);
          for (std::int64_t i = begin; i < end; ++i) ++visits[std::size_t(i)];
        });
        for (const auto& visit : visits)
          ASSERT_EQ(visit.load(), 1) << threads << " " << count << " " << grain;
      }
    }
  }
}

TEST(WorkPool, StripesMaySpreadWorkThemselvesAndCallersMayRunAtOnce) {
  const WorkPool pool(4);
  std::atomic<std::int64_t> sum = 0;
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 3; ++caller) {
    callers.emplace_back([&] {
      pool.parallelFor(64, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
          // Runs inside a stripe of the outer loop, so an outer stripe waits for inner ones on the
          // same workers. Each of the 64 outer indices adds 100, for each of the three callers.
          pool.parallelFor(100, 10, [&](std::int64_t b, std::int64_t e) { sum += e - b; });
        }
      });
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(sum.load(), 3 * 64 * 100);
}

TEST(WorkPool, AStripesExceptionReachesTheCallerAndThePoolGoesOn) {
  const WorkPool pool(4);
  EXPECT_THROW(pool.parallelFor(100, 1,
                                [](std::int64_t begin, std::int64_t) {
                                  // Exactly one stripe begins at 0, however the range is cut, so
                                  // one exception is thrown in each run.
                                  if (begin == 0) throw std::runtime_error("stripe");
                                }),
               std::runtime_error);
  std::atomic<std::int64_t> covered = 0;
  // The same pool must still cover the whole range, so a failure may leave no state behind.
  pool.parallelFor(100, 1, [&](std::int64_t begin, std::int64_t end) { covered += end - begin; });
  EXPECT_EQ(covered.load(), 100);
}

TEST(WorkPool, BothRunsEachOnceAndMaySpreadWork) {
  for (const int threads : {1, 2, 8}) {
    const WorkPool pool(threads);
    std::atomic<std::int64_t> first = 0;
    std::atomic<std::int64_t> second = 0;
    pool.both([&] { pool.parallelFor(1000, 10, [&](std::int64_t b, std::int64_t e) { first += e - b; }); },
              [&] { pool.parallelFor(700, 7, [&](std::int64_t b, std::int64_t e) { second += e - b; }); });
    EXPECT_EQ(first.load(), 1000) << threads;
    EXPECT_EQ(second.load(), 700) << threads;
  }
}

TEST(WorkPool, BothOnOneThreadRunsOnTheCallerInOrder) {
  const WorkPool pool(1);
  // Needs no lock: with one thread the pool calls both functions in turn on this thread.
  std::vector<std::thread::id> ran;
  pool.both([&] { ran.push_back(std::this_thread::get_id()); },
            [&] { ran.push_back(std::this_thread::get_id()); });
  EXPECT_EQ(ran, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
}

TEST(WorkPool, WhatEitherOfBothThrowsReachesTheCaller) {
  // With one thread the exception passes straight through both; with four it has to come back
  // through oneTBB's parallel_invoke.
  for (const int threads : {1, 4}) {
    const WorkPool pool(threads);
    EXPECT_THROW(pool.both([] {}, [] { throw std::runtime_error("second"); }), std::runtime_error);
    EXPECT_THROW(pool.both([] { throw std::runtime_error("first"); }, [] {}), std::runtime_error);
  }
}

}  // namespace
}  // namespace vantera
