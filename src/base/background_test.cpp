#include "base/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantera {
namespace {

TEST(Background, RunsTasksInOrderOffTheCallingThread) {
  Background background;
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
  Background background;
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
  {
    Background background;
    background.start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vantera
