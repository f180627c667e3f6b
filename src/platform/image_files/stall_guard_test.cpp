#include "platform/image_files/stall_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantera {
namespace {

using namespace std::chrono_literals;

TEST(RunUnlessStalled, GivesTheResultOfWorkThatEnds) {
  const auto result = runUnlessStalled<int>([](Progress&) { return std::optional<int>(42); }, 1000ms);
  EXPECT_EQ(result, 42);
}

TEST(RunUnlessStalled, PassesOnWorkThatGivesNone) {
  EXPECT_EQ(runUnlessStalled<int>([](Progress&) { return std::optional<int>(); }, 1000ms), std::nullopt);
}

// Work that takes many stall periods but gets on in each is waited for.
TEST(RunUnlessStalled, WaitsForWorkThatGetsOn) {
  const auto result = runUnlessStalled<int>(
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

// Work that spins without getting on is given up; the caller goes on at once.
TEST(RunUnlessStalled, GivesUpOnWorkThatStopsGettingOn) {
  static std::atomic<bool> released{false};
  const auto started = std::chrono::steady_clock::now();
  const auto result = runUnlessStalled<int>(
      [](Progress& progress) {
        ++progress;
        while (!released.load()) {
        }
        return std::optional<int>(1);
      },
      50ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  released = true;
  EXPECT_EQ(result, std::nullopt);
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace vantera
