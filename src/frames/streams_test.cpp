/*
 * Exercises the stream functions on real pipes and descriptors. Most tests read from a pipe that a
 * second thread feeds in pieces of a chosen size, so frames arrive split or several at once.
 * Together they separate the possible outcomes of a read: a whole frame, a clean end, a frame cut
 * short, an unreadable input, missing memory and a read called off. The final test covers a write
 * whose reader has gone.
 */
#include "frames/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <span>
#include <string>
#include <thread>

namespace vantera {
namespace {

// A pipe fed by a thread that writes `input` in pieces of `piece` bytes.
struct FedPipe {
  int read = -1;
  std::thread feeder;
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  FedPipe(std::string input, std::size_t piece) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read = fds[0];
    // The thread owns the write end and closes it after the last piece; that close is what the
    // reader sees as the end of input.
    feeder = std::thread([input = std::move(input), piece, fd = fds[1]] {
      for (std::size_t at = 0; at < input.size(); at += piece) {
        EXPECT_GT(::write(fd, input.data() + at, std::min(piece, input.size() - at)), 0);
      }
      ::close(fd);
    });
  }
  ~FedPipe() {
    // Joined before the read end is closed, as a feeder still writing would otherwise raise
    // SIGPIPE. Input left unread must therefore fit in the pipe, or the join never returns.
    feeder.join();
    ::close(read);
  }
};

std::string text(const ByteString& bytes) {
  return {reinterpret_cast<const char*>(bytes.data.get()), bytes.size};
}

class ReadExactlyTest : public testing::TestWithParam<std::size_t> {};

TEST_P(ReadExactlyTest, CutsWholeFramesThenReportsTheEnd) {
  // With pieces of 333 bytes the tenth holds the last 3 of 'a' and the first 330 of 'b', so a read
  // that asked for more than its frame would take bytes from the next.
  FedPipe pipe(std::string(3000, 'a') + std::string(3000, 'b'), GetParam());
  for (const char expected : {'a', 'b'}) {
    auto frame = readExactly(pipe.read, 3000);
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(frame.value().has_value());
    EXPECT_EQ(text(*frame.value()), std::string(3000, expected));
  }
  auto end = readExactly(pipe.read, 3000);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
}

TEST_P(ReadExactlyTest, InputEndingInsideAFrameFails) {
  // One byte short of two frames: the first read succeeds and the second gets 2999 of 3000.
  FedPipe pipe(std::string(5999, 'x'), GetParam());
  ASSERT_TRUE(readExactly(pipe.read, 3000).ok());
  auto broken = readExactly(pipe.read, 3000);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.failure(), (Failure{1, "Strom endet mitten im Frame"}));
}

// Pooled reads fill a frame given back instead of new memory, hand back one they did not fill,
// and fail as readExactly does on a frame cut short.
TEST_P(ReadExactlyTest, PooledReadsFillFramesGivenBack) {
  const FramePool<ByteString> memory;
  FedPipe pipe(std::string(3000, 'a') + std::string(3000, 'b') + std::string(2999, 'c'), GetParam());
  auto first = readPooled(pipe.read, 3000, memory);
  ASSERT_TRUE(first.ok() && first.value().has_value());
  EXPECT_EQ(text(**first.value()), std::string(3000, 'a'));
  // Only the address is kept, for comparison; the reset below gives the frame back to the pool so
  // that the next read can fill it.
  const std::byte* firstMemory = (*first.value())->data.get();
  first.value().reset();
  auto second = readPooled(pipe.read, 3000, memory);
  ASSERT_TRUE(second.ok() && second.value().has_value());
  EXPECT_EQ(text(**second.value()), std::string(3000, 'b'));
  EXPECT_EQ((*second.value())->data.get(), firstMemory);
  second.value().reset();
  auto cut = readPooled(pipe.read, 3000, memory);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.failure(), (Failure{1, "Strom endet mitten im Frame"}));
  // The failed read had taken the pooled frame, and the pool must hold it again afterwards.
  EXPECT_TRUE(memory.reuse());
}

TEST(ReadPooled, AnEndTakesNoNewMemoryAndGivesBackTheFrameItMeantToFill) {
  const FramePool<ByteString> memory;
  FedPipe pipe(std::string(8, 'a'), 1);
  auto frame = readPooled(pipe.read, 8, memory);
  ASSERT_TRUE(frame.ok() && frame.value().has_value());
  // The first frame is still held here, so the pool has nothing to lend. The read takes the
  // new-memory path and meets the end before allocating, which leaves the pool empty.
  auto end = readPooled(pipe.read, 8, memory);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
  EXPECT_FALSE(memory.reuse());
  frame.value().reset();
  // Now the returned frame is borrowed for the read and, as no byte arrives, goes back unfilled.
  end = readPooled(pipe.read, 8, memory);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
  EXPECT_TRUE(memory.reuse());
}

// Single bytes, pieces that straddle frame borders, and a piece larger than any input of these
// tests, which sends everything in one write.
INSTANTIATE_TEST_SUITE_P(Pieces, ReadExactlyTest, testing::Values(1u, 333u, 1u << 20));

TEST(ReadExactly, ZeroSizeReadsNothingAndNeverEnds) {
  FedPipe pipe("", 1);
  for (int i = 0; i < 3; ++i) {
    // A size of 0 gives an empty frame every time, even though this pipe has no data and reaches
    // its end; a caller looping until the end would not stop.
    auto frame = readExactly(pipe.read, 0);
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(frame.value().has_value());
    EXPECT_EQ(frame.value()->size, 0u);
  }
}

// A descriptor that cannot be read is a failure, never the clean end that would tell the host
// the run succeeded; it fails on the first frame as on a later one.
struct UnreadableCase {
  const char* name;
  // A function rather than a descriptor, so that each one is opened only when its test runs.
  int (*open)();
};

class UnreadableInputTest : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableInputTest, FailsInsteadOfEnding) {
  const int fd = GetParam().open();
  auto frame = readExactly(fd, 64);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.failure(), (Failure{1, "Eingabe nicht lesbar"}));
  if (fd >= 0) ::close(fd);
}

// Reading a folder fails with EISDIR; -1 and a write-only descriptor fail with EBADF. None of them
// returns 0 bytes, which would count as an end.
INSTANTIATE_TEST_SUITE_P(Descriptors, UnreadableInputTest,
                         testing::Values(UnreadableCase{"Folder", [] { return ::open("/", O_RDONLY); }},
                                         UnreadableCase{"Closed", [] { return -1; }},
                                         UnreadableCase{"WriteOnly",
                                                        [] { return ::open("/dev/null", O_WRONLY); }}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(ReadExactly, WaitsOnANonBlockingInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::thread late([fd = fds[1]] {
    // The delay makes it likely that the reader finds the pipe empty first and has to go through
    // EAGAIN and poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(::write(fd, "abcd", 4), 4);
    ::close(fd);
  });
  auto frame = readExactly(fds[0], 4);
  late.join();
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(frame.value().has_value());
  EXPECT_EQ(text(*frame.value()), "abcd");
  auto end = readExactly(fds[0], 4);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
  ::close(fds[0]);
}

TEST(ReadExactly, UnallocatableFrameIsOutOfMemory) {
  // 4096 bytes fill the first chunk completely, so the read gets as far as asking for the frame's
  // memory; with fewer it would report a broken stream instead.
  FedPipe pipe(std::string(4096, 'a'), 4096);
  auto frame = readExactly(pipe.read, std::int64_t(1) << 62);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.failure(), (Failure{1, "Kein Speicher für Bildpuffer"}));
}

// A frame's memory is asked for only once its first bytes are in: a frame far too large to hold
// ends as the input does, cleanly before its first byte or cut short after a few.
struct ShortInputCase {
  const char* name;
  std::string input;
  const char* failure;  // empty: a clean end
};
class FrameBeyondInputTest : public testing::TestWithParam<ShortInputCase> {};
TEST_P(FrameBeyondInputTest, EndsAsTheInputDoes) {
  FedPipe pipe(GetParam().input, 1);
  // Asking for 2^62 bytes of memory up front would give the out-of-memory failure in both cases.
  auto frame = readExactly(pipe.read, std::int64_t(1) << 62);
  if (*GetParam().failure == '\0') {
    ASSERT_TRUE(frame.ok()) << frame.failure().message;
    EXPECT_FALSE(frame.value());
  } else {
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.failure(), (Failure{1, GetParam().failure}));
  }
}
INSTANTIATE_TEST_SUITE_P(Inputs, FrameBeyondInputTest,
                         testing::Values(ShortInputCase{"empty", "", ""},
                                         ShortInputCase{"threeBytes", "abc", "Strom endet mitten im Frame"}),
                         [](const auto& testCase) { return testCase.param.name; });

// A frame larger than the first piece read arrives whole, in pieces of any size, and its bytes are
// those of the input.
TEST(ReadExactly, AFrameBeyondTheFirstPieceArrivesWhole) {
  std::string input(10000, '\0');
  // k * 7 alone repeats every 256 bytes; adding k / 256 changes each block, so data misplaced by a
  // multiple of 256, such as the 4096-byte first chunk, is noticed.
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = char(k * 7 + k / 256);
  for (const std::size_t piece : {std::size_t(1000), std::size_t(4096), std::size_t(10000)}) {
    // The 100 extra bytes begin a second frame. They must survive the first read and then make the
    // next one fail as cut short.
    FedPipe pipe(input + input.substr(0, 100), piece);
    auto frame = readExactly(pipe.read, 10000);
    ASSERT_TRUE(frame.ok() && frame.value());
    EXPECT_EQ(text(*frame.value()), input);
    auto cut = readExactly(pipe.read, 10000);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.failure().message, "Strom endet mitten im Frame");
  }
}

TEST(ReadExactlyInto, AWaitingReadIsCalledOffByItsCancelDescriptor) {
  int input[2], cancel[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(cancel), 0);
  // Only half the frame is sent and the write end stays open, so nothing but the cancel descriptor
  // can end this read.
  ASSERT_EQ(::write(input[1], "ab", 2), 2);
  std::string frame(4, '\0');
  std::thread caller([&] { EXPECT_EQ(::write(cancel[1], "x", 1), 1); });
  auto read = readExactlyInto(input[0], std::as_writable_bytes(std::span(frame)), cancel[0]);
  caller.join();
  ASSERT_TRUE(read.ok());
  // Reported like a clean end, even if the two bytes were already taken from the pipe.
  EXPECT_FALSE(read.value());
  for (const int fd : {input[0], input[1], cancel[0], cancel[1]}) ::close(fd);
}

TEST(ReadExactlyInto, FillsTheFrameWhileNotCalledOff) {
  FedPipe pipe("abcdefgh", 3);
  int cancel[2];
  // Qualified because the local `pipe` hides the system call. Nothing is written to this pipe and
  // its write end stays open, so its read end never signals a cancel.
  ASSERT_EQ(::pipe(cancel), 0);
  std::string frame(8, '\0');
  auto read = readExactlyInto(pipe.read, std::as_writable_bytes(std::span(frame)), cancel[0]);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value());
  EXPECT_EQ(frame, "abcdefgh");
  for (const int fd : cancel) ::close(fd);
}

TEST(WriteOut, ReaderGoneIsAFailure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; ignored,
  // it lets write return EPIPE. The previous handler is put back for later tests.
  const auto previous = signal(SIGPIPE, SIG_IGN);
  const std::byte data[4] = {};
  EXPECT_EQ(writeOut(fds[1], data), (Failure{1, "Ausgabe nicht geschrieben"}));
  signal(SIGPIPE, previous);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vantera
