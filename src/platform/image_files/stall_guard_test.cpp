#include "platform/image_files/stall_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace vantera {
namespace {

using namespace std::chrono_literals;

TEST(RunUnlessStalled, GivesTheResultOfWorkThatEnds) {
  const WorkPool pool(2);
  const auto result = runUnlessStalled<int>(
      pool, [](Progress&) { return std::optional<int>(42); }, 1000ms);
  EXPECT_EQ(result, 42);
}

TEST(RunUnlessStalled, PassesOnWorkThatGivesNone) {
  const WorkPool pool(2);
  EXPECT_EQ(runUnlessStalled<int>(
                pool, [](Progress&) { return std::optional<int>(); }, 1000ms),
            std::nullopt);
}

// Work that takes many stall periods but gets on in each is waited for.
TEST(RunUnlessStalled, WaitsForWorkThatGetsOn) {
  const WorkPool pool(2);
  const auto result = runUnlessStalled<int>(
      pool,
      [](Progress& progress) {
        for (int step = 0; step < 20; ++step) {
          std::this_thread::sleep_for(10ms);
          ++progress;
        }
        return std::optional<int>(7);
      },
      100ms);
  EXPECT_EQ(result, 7);
}

// Work that spins without getting on is given up; the caller goes on at once. Its lane is not
// lent again, and the pool may end while the work still runs: the lane ends with the work.
TEST(RunUnlessStalled, GivesUpOnWorkThatStopsGettingOn) {
  // The work given up on holds its own share of the flag that lets it end.
  const auto released = std::make_shared<std::atomic<bool>>(false);
  {
    const WorkPool pool(2);
    const auto started = std::chrono::steady_clock::now();
    const auto result = runUnlessStalled<int>(
        pool,
        [released](Progress& progress) {
          ++progress;
          while (!released->load()) {
          }
          return std::optional<int>(1);
        },
        50ms);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result, std::nullopt);
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(runUnlessStalled<int>(
                  pool, [](Progress&) { return std::optional<int>(5); }, 1000ms),
              5);
  }
  *released = true;
}

}  // namespace
}  // namespace vantera
