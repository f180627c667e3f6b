#include "base/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantera {
namespace {

TEST(Background, RunsTasksInOrderOffTheCallingThread) {
  const WorkPool pool;
  Background background(pool);
  std::vector<int> done;
  std::thread::id ran;
  for (int k = 0; k < 3; ++k) {
    background.start([&, k] {
      done.push_back(k);
      ran = std::this_thread::get_id();
    });
  }
  background.wait();
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
  EXPECT_NE(ran, std::this_thread::get_id());
}

TEST(Background, HandsWhatATaskThrewToTheNextWaitOnly) {
  const WorkPool pool;
  Background background(pool);
  background.start([] { throw std::runtime_error("lost"); });
  EXPECT_THROW(background.wait(), std::runtime_error);
  EXPECT_NO_THROW(background.wait());
  // A new task clears what the one before threw.
  background.start([] { throw std::runtime_error("dropped"); });
  background.start([] {});
  EXPECT_NO_THROW(background.wait());
}

TEST(Background, EndsOnlyAfterItsTask) {
  std::atomic<bool> finished = false;
  const WorkPool pool;
  {
    Background background(pool);
    background.start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

// The threads are the pool's: a worker made after another has ended runs on the same thread, and
// two workers alive at once on two.
TEST(Background, TakesItsThreadFromThePool) {
  const WorkPool pool;
  const auto threadOf = [](Background& background) {
    std::thread::id ran;
    background.start([&] { ran = std::this_thread::get_id(); });
    background.wait();
    return ran;
  };
  std::thread::id first;
  {
    Background background(pool);
    first = threadOf(background);
  }
  Background again(pool);
  EXPECT_EQ(threadOf(again), first);
  Background beside(pool);
  EXPECT_NE(threadOf(beside), first);
}

// A task given up on keeps its lane past the pool's end, and the lane's thread ends with it.
TEST(Background, AnAbandonedLaneEndsWithItsTask) {
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  std::atomic<bool> release = false;
  std::atomic<bool> finished = false;
  long before = 0;
  {
    const WorkPool pool;
    Background background(pool);
    background.start([] {});
    background.wait();
    before = threads();
    background.start([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished = true;
    });
    background.abandon();
  }
  EXPECT_FALSE(finished);
  release = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads() >= before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(finished);
  EXPECT_LT(threads(), before);
}

}  // namespace
}  // namespace vantera
