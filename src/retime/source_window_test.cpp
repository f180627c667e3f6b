#include "retime/source_window.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "frames/buffer.h"

namespace vantera {
namespace {

// A stream of `available` one-byte frames whose byte is the frame's index, read into frames of
// `memory`: one given back where there is one, else a new one (counted in `made`).
struct CountingReader {
  std::int64_t available;
  const FramePool<ByteString>& memory;
  std::int64_t reads = 0;
  std::int64_t made = 0;
  FrameReader reader() {
    return [this]() -> Result<std::optional<PooledBytes>> {
      if (reads == available) return std::optional<PooledBytes>();
      PooledBytes frame = memory.reuse();
      if (!frame) {
        ++made;
        frame = memory.adopt(allocateBytes(1));
      }
      frame->data[0] = std::byte(reads++);
      return std::optional<PooledBytes>(std::move(frame));
    };
  }
};

struct WindowCase {
  const char* name;
  std::vector<std::int64_t> calls;
  std::int64_t available;
  std::int64_t reads;              // frames read after the last call
  std::vector<std::int64_t> held;  // keys held after the last call
  const char* failure;             // message of the last call, or empty
};

class SourceWindowTest : public testing::TestWithParam<WindowCase> {};

TEST_P(SourceWindowTest, ReadsForwardOnceAndKeepsTwoFrames) {
  const auto& c = GetParam();
  const FramePool<ByteString> memory;
  CountingReader input{c.available, memory};
  const FrameReader read = input.reader();
  SourceWindow window;
  for (std::size_t k = 0; k < c.calls.size(); ++k) {
    auto got = source(window, c.calls[k], read);
    if (k + 1 < c.calls.size() || *c.failure == '\0') {
      ASSERT_TRUE(got.ok()) << got.failure().message;
      EXPECT_EQ(std::int64_t((*got.value())->data[0]), c.calls[k]);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure(), (Failure{1, c.failure}));
    }
  }
  EXPECT_EQ(input.reads, c.reads);
  std::vector<std::int64_t> held;
  for (const auto& entry : window.cache) held.push_back(entry.first);
  EXPECT_EQ(held, c.held);
}

constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
constexpr auto highest = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Calls, SourceWindowTest,
    testing::Values(WindowCase{"first", {0}, 9, 1, {0}, ""},
                    WindowCase{"repeats", {0, 0, 1, 1, 2}, 9, 3, {1, 2}, ""},
                    WindowCase{"stepBack", {5, 4}, 9, 6, {4, 5}, ""},
                    WindowCase{"stepBackTwo", {5, 3}, 9, 6, {4, 5}, "Frame 3 ist schon verworfen"},
                    WindowCase{"jumpAhead", {3}, 9, 4, {2, 3}, ""},
                    WindowCase{"pastTheEnd", {0, 3}, 3, 3, {2}, "Quelle endet vor Frame 3"},
                    WindowCase{"negative", {-1}, 9, 0, {}, "Frame -1 ist schon verworfen"},
                    WindowCase{
                        "lowest", {lowest}, 9, 0, {}, "Frame -9223372036854775808 ist schon verworfen"},
                    WindowCase{"highest", {highest}, 4, 4, {}, "Quelle endet vor Frame 9223372036854775807"}),
    [](const auto& testCase) { return testCase.param.name; });

// A frame below the one asked for goes as well once the caller needs none that low; every frame
// dropped goes back to the pool at once, so a jump ahead reads into two frames' memory.
TEST(SourceWindow, DropsTheFrameBelowWhenNoLongerNeeded) {
  const FramePool<ByteString> memory;
  CountingReader input{9, memory};
  const FrameReader read = input.reader();
  SourceWindow window;
  ASSERT_TRUE(source(window, 3, read).ok());
  ASSERT_TRUE(source(window, 4, read, 3).ok());
  EXPECT_EQ(window.cache.size(), 2u);
  ASSERT_TRUE(source(window, 5, read, 5).ok());
  ASSERT_EQ(window.cache.size(), 1u);
  EXPECT_EQ(window.cache.begin()->first, 5);
  EXPECT_EQ(input.reads, 6);
  EXPECT_EQ(input.made, 2);
  const PooledBytes back = memory.reuse();
  EXPECT_TRUE(back);
  EXPECT_FALSE(memory.reuse());
}

// A dropped frame that another stage still reads (a frame being written out) goes back to the
// pool only once that stage lets go of it too; until then it is never read into.
TEST(SourceWindow, ADroppedFrameHeldElsewhereGoesBackOnceLetGo) {
  const FramePool<ByteString> memory;
  CountingReader input{9, memory};
  const FrameReader read = input.reader();
  SourceWindow window;
  const auto first = source(window, 0, read);
  ASSERT_TRUE(first.ok());
  PooledBytes written = (*first.value()).share();
  ASSERT_TRUE(source(window, 5, read, 5).ok());
  EXPECT_EQ(input.made, 2);
  EXPECT_EQ(written->data[0], std::byte(0));
  EXPECT_FALSE(memory.reuse());
  written = {};
  const PooledBytes back = memory.reuse();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data[0], std::byte(0));
}

// Frames of no bytes: a jump ahead reads only the frames it keeps, and the rules of the window
// (what is kept, what is already dropped) stay as for real frames.
struct EmptyFramesCase {
  const char* name;
  std::vector<std::int64_t> calls;
  std::int64_t reads;
  std::vector<std::int64_t> held;
  const char* failure;
};
class EmptyFramesTest : public testing::TestWithParam<EmptyFramesCase> {};
TEST_P(EmptyFramesTest, SkipWithoutReading) {
  const auto& c = GetParam();
  std::int64_t reads = 0;
  const FramePool<ByteString> memory;
  const FrameReader read = [&]() -> Result<std::optional<PooledBytes>> {
    ++reads;
    return std::optional<PooledBytes>(memory.adopt(allocateBytes(0)));
  };
  SourceWindow window;
  window.framesEmpty = true;
  for (std::size_t k = 0; k < c.calls.size(); ++k) {
    auto got = source(window, c.calls[k], read);
    if (k + 1 < c.calls.size() || *c.failure == '\0') {
      ASSERT_TRUE(got.ok()) << got.failure().message;
      EXPECT_EQ((*got.value())->size, 0u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure(), (Failure{1, c.failure}));
    }
  }
  EXPECT_EQ(reads, c.reads);
  std::vector<std::int64_t> held;
  for (const auto& entry : window.cache) held.push_back(entry.first);
  EXPECT_EQ(held, c.held);
}
INSTANTIATE_TEST_SUITE_P(
    Calls, EmptyFramesTest,
    testing::Values(
        EmptyFramesCase{"first", {0}, 1, {0}, ""},
        EmptyFramesCase{"farJump", {highest - 1}, 2, {highest - 2, highest - 1}, ""},
        EmptyFramesCase{"stepBack", {highest - 1, highest - 2}, 2, {highest - 2, highest - 1}, ""},
        EmptyFramesCase{"stepBackTwo", {1000, 998}, 2, {999, 1000}, "Frame 998 ist schon verworfen"},
        EmptyFramesCase{"onwards", {5, 9}, 4, {8, 9}, ""},
        EmptyFramesCase{"highest", {3, highest}, 2, {}, "Quelle endet vor Frame 9223372036854775807"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(SourceWindow, ReaderFailureEndsTheCall) {
  SourceWindow window;
  const FrameReader broken = []() -> Result<std::optional<PooledBytes>> {
    return Failure{1, "Strom endet mitten im Frame"};
  };
  auto got = source(window, 0, broken);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().message, "Strom endet mitten im Frame");
}

}  // namespace
}  // namespace vantera
