/*
 * Checks the background writer against temporary files and a pipe: the order of frames and lines,
 * the return of frames to their pool, the bytes made from a padded buffer, and a failure that
 * stays. Output is examined only after finish(), or after the writer is gone, because a write may
 * return before its bytes are out.
 */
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

// A frame of `memory` holding `text`.
PooledBytes frameOf(const FramePool<ByteString>& memory, const std::string& text) {
  ByteString bytes = allocateBytes(text.size());
  std::memcpy(bytes.data.get(), text.data(), text.size());
  // Once adopted, the frame goes back to `memory` when its last holder lets go, where reuse()
  // finds it.
  return memory.adopt(std::move(bytes));
}

std::string textOf(const PooledBytes& frame) {
  return {reinterpret_cast<const char*>(frame->data.get()), frame->size};
}

std::string contents(FILE* file) {
  std::string text(4096, '\0');
  // Reading at a given offset leaves the file position alone; the writer shares it and goes on
  // from there.
  const auto size = ::pread(fileno(file), text.data(), text.size(), 0);
  text.resize(size < 0 ? 0 : std::size_t(size));
  return text;
}

// Each frame goes back to the pool once written, or, when someone else holds it too (a source
// frame still in the window), once that holder lets go as well.
TEST(FramesBehind, WritesFramesInOrderEachBeforeItsProgressLineAndGivesThemBack) {
  FILE* out = std::tmpfile();
  FILE* progress = std::tmpfile();
  const WorkPool pool(4);
  const FramePool<ByteString> memory;
  {
    FramesBehind frames(fileno(out), fileno(progress), memory, pool);
    PooledBytes first = frameOf(memory, "aaaa");
    EXPECT_FALSE(frames.write(first.share(), "f 1\n"));
    EXPECT_FALSE(frames.write(frameOf(memory, "bbbb"), "f 2\n"));
    EXPECT_FALSE(frames.finish());
    EXPECT_EQ(contents(out), "aaaabbbb");
    // Only the second frame is back, since `first` still holds the other; with `back` held too,
    // the pool has nothing more to give.
    const PooledBytes back = memory.reuse();
    ASSERT_TRUE(back);
    EXPECT_EQ(textOf(back), "bbbb");
    EXPECT_FALSE(memory.reuse());
    first = {};
    const PooledBytes firstBack = memory.reuse();
    ASSERT_TRUE(firstBack);
    EXPECT_EQ(textOf(firstBack), "aaaa");
    EXPECT_FALSE(frames.write(frameOf(memory, "cccc"), "f 3\n"));
    EXPECT_FALSE(frames.finish());
    EXPECT_EQ(contents(out), "aaaabbbbcccc");
    EXPECT_EQ(contents(progress), "f 1\nf 2\nf 3\n");
  }
  std::fclose(out);
  std::fclose(progress);
}

// A working buffer's frame is made straight into a frame of the writer's pool: the bytes raw
// gives, its padded rows closed up; that frame is back in the pool once written.
TEST(FramesBehind, WritesTheRawFrameOfAWorkingBuffer) {
  FILE* out = std::tmpfile();
  FILE* progress = std::tmpfile();
  const WorkPool pool(3);
  // Five pixels take 40 bytes, so rows aligned to 64 carry padding that must not reach the output.
  const PixelBufferRef buffer = createPixelBuffer(5, 37, pixelFormatRgbaHalf, 64);
  ASSERT_TRUE(buffer);
  for (std::int64_t y = 0; y < buffer->height; ++y) {
    auto* row = reinterpret_cast<std::uint16_t*>(baseAddress(*buffer) + std::size_t(y) * buffer->bytesPerRow);
    // Each row advances by its 20 samples, so values climb from 0 to 739 / 800 without repeating,
    // and a swapped or shifted row would show.
    for (std::int64_t i = 0; i < 4 * buffer->width; ++i) row[i] = floatToHalf(float(y * 20 + i) / 800.0f);
  }
  // Taken before the write, which may use up the buffer's pixels if no pooled frame can be had.
  const auto expected = raw(*buffer, pool);
  ASSERT_TRUE(expected.ok());
  const FramePool<ByteString> memory;
  {
    FramesBehind frames(fileno(out), fileno(progress), memory, pool);
    EXPECT_FALSE(frames.write(*buffer, "f 1\n"));
    EXPECT_FALSE(frames.finish());
  }
  const PooledBytes copy = memory.reuse();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size, expected.value().size);
  const auto view = expected.value().view();
  // One byte more than expected, so that surplus output would show as a longer read.
  std::string written(view.size() + 1, '\0');
  ASSERT_EQ(::pread(fileno(out), written.data(), written.size(), 0), ssize_t(view.size()));
  EXPECT_EQ(std::memcmp(written.data(), view.data(), view.size()), 0);
  EXPECT_EQ(contents(progress), "f 1\n");
  std::fclose(out);
  std::fclose(progress);
}

TEST(FramesBehind, AFailedWriteIsGivenByEveryLaterCallAndEndsTheOutput) {
  // With the reading end closed, a write would raise SIGPIPE and end the process; ignored, it
  // fails with an error instead.
  const auto previous = signal(SIGPIPE, SIG_IGN);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ::close(pipe[0]);
  FILE* progress = std::tmpfile();
  const WorkPool pool(2);
  const FramePool<ByteString> memory;
  {
    FramesBehind frames(pipe[1], fileno(progress), memory, pool);
    // This call only starts the write and so reports success; the failure comes out in the next
    // call, which waits for it.
    EXPECT_FALSE(frames.write(frameOf(memory, "aaaa"), "f 1\n"));
    const Status next = frames.write(frameOf(memory, "bbbb"), "f 2\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->message, "Ausgabe nicht geschrieben");
    const Status last = frames.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, *next);
    EXPECT_EQ(contents(progress), "");
  }
  ::close(pipe[1]);
  std::fclose(progress);
  // The handler belongs to the whole process, so it is put back for the tests that follow.
  signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace vantera
