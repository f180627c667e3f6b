#include "retime/frames_behind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/half.h"
#include "frames/rgba16.h"

namespace vantera {
namespace {

std::span<const std::byte> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::string contents(FILE* file) {
  std::string text(4096, '\0');
  const auto size = ::pread(fileno(file), text.data(), text.size(), 0);
  text.resize(size < 0 ? 0 : std::size_t(size));
  return text;
}

TEST(FramesBehind, WritesLentFramesInOrderEachBeforeItsProgressLine) {
  FILE* out = std::tmpfile();
  FILE* progress = std::tmpfile();
  const WorkPool pool(4);
  {
    FramesBehind frames(fileno(out), fileno(progress), pool);
    std::string first = "aaaa";
    std::string second = "bbbb";
    EXPECT_FALSE(frames.lend(bytesOf(first), "f 1\n"));
    EXPECT_FALSE(frames.lend(bytesOf(second), "f 2\n"));
    // The first frame's memory is the caller's again since the second call; the second's once
    // it is reclaimed, when it has been written whole.
    first = "xxxx";
    frames.reclaim(reinterpret_cast<const std::byte*>(second.data()));
    EXPECT_EQ(contents(out), "aaaabbbb");
    second = "yyyy";
    EXPECT_FALSE(frames.lend(bytesOf(first), "f 3\n"));
    EXPECT_FALSE(frames.finish());
    EXPECT_EQ(contents(out), "aaaabbbbxxxx");
    EXPECT_EQ(contents(progress), "f 1\nf 2\nf 3\n");
  }
  std::fclose(out);
  std::fclose(progress);
}

// A working buffer's frame is made straight into the writer's copy: the bytes raw gives, its
// padded rows closed up.
TEST(FramesBehind, WritesTheRawFrameOfAWorkingBuffer) {
  FILE* out = std::tmpfile();
  FILE* progress = std::tmpfile();
  const WorkPool pool(3);
  const PixelBufferRef buffer = createPixelBuffer(5, 37, pixelFormatRgbaHalf, 64);
  ASSERT_TRUE(buffer);
  for (std::int64_t y = 0; y < buffer->height; ++y) {
    auto* row = reinterpret_cast<std::uint16_t*>(baseAddress(*buffer) + std::size_t(y) * buffer->bytesPerRow);
    for (std::int64_t i = 0; i < 4 * buffer->width; ++i) row[i] = floatToHalf(float(y * 20 + i) / 800.0f);
  }
  const auto expected = raw(*buffer, pool);
  ASSERT_TRUE(expected.ok());
  {
    FramesBehind frames(fileno(out), fileno(progress), pool);
    EXPECT_FALSE(frames.write(*buffer, "f 1\n"));
    EXPECT_FALSE(frames.finish());
  }
  const auto view = expected.value().view();
  std::string written(view.size() + 1, '\0');
  ASSERT_EQ(::pread(fileno(out), written.data(), written.size(), 0), ssize_t(view.size()));
  EXPECT_EQ(std::memcmp(written.data(), view.data(), view.size()), 0);
  EXPECT_EQ(contents(progress), "f 1\n");
  std::fclose(out);
  std::fclose(progress);
}

TEST(FramesBehind, AFailedWriteIsGivenByEveryLaterCallAndEndsTheOutput) {
  const auto previous = signal(SIGPIPE, SIG_IGN);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ::close(pipe[0]);
  FILE* progress = std::tmpfile();
  const WorkPool pool(2);
  {
    FramesBehind frames(pipe[1], fileno(progress), pool);
    EXPECT_FALSE(frames.lend(bytesOf("aaaa"), "f 1\n"));
    const Status next = frames.lend(bytesOf("bbbb"), "f 2\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->message, "Ausgabe nicht geschrieben");
    const Status last = frames.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, *next);
    EXPECT_EQ(contents(progress), "");
  }
  ::close(pipe[1]);
  std::fclose(progress);
  signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace vantera
