#include "retime/frames_ahead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "base/work_pool_testonly.h"

namespace vantera {
namespace {

std::string asText(const Result<std::optional<PooledBytes>>& frame) {
  if (!frame.ok() || !frame.value()) return "";
  const ByteString& bytes = **frame.value();
  return {reinterpret_cast<const char*>(bytes.data.get()), bytes.size};
}

// A temporary file holding `input`, read from its start; none when it could not be written.
FILE* fileHolding(const std::string& input) {
  FILE* file = std::tmpfile();
  if (file == nullptr) return nullptr;
  if (::write(fileno(file), input.data(), input.size()) != ssize_t(input.size())) {
    std::fclose(file);
    return nullptr;
  }
  ::lseek(fileno(file), 0, SEEK_SET);
  return file;
}

TEST(FramesAhead, GivesTheFramesInOrderAndReadsNoFurtherThanAsked) {
  const FramePool<ByteString> memory;
  FILE* file = fileHolding("aaaabbbbccccdddd");
  ASSERT_NE(file, nullptr);
  {
    FramesAhead frames(fileno(file), 4, 3, memory, testPool());
    EXPECT_EQ(asText(frames.next()), "aaaa");
    EXPECT_EQ(asText(frames.next()), "bbbb");
    EXPECT_EQ(asText(frames.next()), "cccc");
    EXPECT_EQ(::lseek(fileno(file), 0, SEEK_CUR), 12);
    // Asked for beyond the count, a frame is still read, then the clean end.
    EXPECT_EQ(asText(frames.next()), "dddd");
    const auto end = frames.next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end.value().has_value());
  }
  std::fclose(file);
}

TEST(FramesAhead, AFrameCutShortIsTheFailureOfTheFrameAskedFor) {
  const FramePool<ByteString> memory;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ASSERT_EQ(::write(pipe[1], "aaaabb", 6), 6);
  ::close(pipe[1]);
  FramesAhead frames(pipe[0], 4, 5, memory, testPool());
  EXPECT_EQ(asText(frames.next()), "aaaa");
  const auto cut = frames.next();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.failure(), (Failure{1, "Strom endet mitten im Frame"}));
  ::close(pipe[0]);
}

TEST(FramesAhead, AReadWaitingForTheWriterIsCalledOffAtTheEnd) {
  const FramePool<ByteString> memory;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ASSERT_EQ(::write(pipe[1], "aaaab", 5), 5);
  {
    FramesAhead frames(pipe[0], 4, 2, memory, testPool());
    EXPECT_EQ(asText(frames.next()), "aaaa");
    // The second frame is under way but incomplete, and the writer keeps the pipe open.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(frames.ready());
  }
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST(FramesAhead, IsReadyOnceTheFrameAheadIsIn) {
  const FramePool<ByteString> memory;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ASSERT_EQ(::write(pipe[1], "aaaabbbb", 8), 8);
  FramesAhead frames(pipe[0], 4, 2, memory, testPool());
  EXPECT_EQ(asText(frames.next()), "aaaa");
  while (!frames.ready()) std::this_thread::yield();
  EXPECT_EQ(asText(frames.next()), "bbbb");
  ::close(pipe[0]);
  ::close(pipe[1]);
}

// A frame let go of is read into again instead of new memory: the frame being read ahead when it
// goes back, or the one after.
TEST(FramesAhead, ReadsIntoFramesGivenBack) {
  const FramePool<ByteString> memory;
  FILE* file = fileHolding("aaaabbbbcccc");
  ASSERT_NE(file, nullptr);
  {
    FramesAhead frames(fileno(file), 4, 3, memory, testPool());
    auto first = frames.next();
    ASSERT_EQ(asText(first), "aaaa");
    std::set<const std::byte*> used = {(*first.value())->data.get()};
    first.value().reset();
    const auto second = frames.next();
    ASSERT_EQ(asText(second), "bbbb");
    const auto third = frames.next();
    ASSERT_EQ(asText(third), "cccc");
    used.insert((*second.value())->data.get());
    used.insert((*third.value())->data.get());
    EXPECT_EQ(used.size(), 2u);
  }
  std::fclose(file);
}

}  // namespace
}  // namespace vantera
