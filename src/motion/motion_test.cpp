#include "motion/motion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/work_pool_testonly.h"
#include "platform/analysis/analysis_fake_testonly.h"

// The allocation-failure case asks for more memory than exists; the address sanitizer must
// answer with a null pointer, as the system allocator does, instead of stopping the test.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace vantera {
namespace {

// Runs the mode on `input`, fed through a pipe in pieces of `piece` bytes, and collects what it
// writes.
struct MotionRun {
  Status status;
  std::string out;
};

MotionRun runMotion(std::int64_t width, std::int64_t height, const std::vector<std::byte>& input,
                    FakeAnalysis& analysis, std::size_t piece = 1 << 20) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::thread feeder([&] {
    for (std::size_t sent = 0; sent < input.size();) {
      const ssize_t put = write(in[1], input.data() + sent, std::min(piece, input.size() - sent));
      if (put <= 0) break;
      sent += std::size_t(put);
    }
    close(in[1]);
  });
  std::string collected;
  std::thread collector([&] {
    char chunk[4096];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;)
      collected.append(chunk, std::size_t(got));
  });
  MotionRun run;
  run.status = motion(width, height, analysis, MotionStreams{in[0], out[1]}, testPool());
  close(out[1]);
  feeder.join();
  collector.join();
  close(in[0]);
  close(out[0]);
  run.out = collected;
  return run;
}

// `count` frames of `width` × `height` whose bytes tell frame, position and channel apart.
std::vector<std::byte> frames(std::int64_t width, std::int64_t height, int count) {
  std::vector<std::byte> bytes;
  for (int f = 0; f < count; ++f) {
    for (std::int64_t j = 0; j < width * height * 4; ++j) bytes.push_back(std::byte((j * 7 + f * 31) & 0xFF));
  }
  return bytes;
}

ScriptedAnalysis flowOf(float dx, float dy, std::optional<Translation> translation = std::nullopt,
                        std::int64_t flowWidth = 0, std::int64_t flowHeight = 0) {
  ScriptedAnalysis answer;
  answer.dx = dx;
  answer.dy = dy;
  answer.translation = translation;
  answer.flowWidth = flowWidth;
  answer.flowHeight = flowHeight;
  return answer;
}

ScriptedAnalysis failing(std::string error) {
  ScriptedAnalysis answer;
  answer.error = std::move(error);
  return answer;
}

ScriptedAnalysis withoutFlow(std::optional<Translation> translation) {
  ScriptedAnalysis answer;
  answer.noFlow = true;
  answer.translation = translation;
  return answer;
}

TEST(Motion, EmptyInputEndsCleanlyWithoutOutput) {
  FakeAnalysis analysis;
  const MotionRun run = runMotion(4, 3, {}, analysis);
  EXPECT_EQ(run.status, std::nullopt);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(analysis.earlierFrames.empty());
}

TEST(Motion, OneFrameGivesNoLine) {
  FakeAnalysis analysis;
  const MotionRun run = runMotion(4, 3, frames(4, 3, 1), analysis);
  EXPECT_EQ(run.status, std::nullopt);
  EXPECT_EQ(run.out, "");
}

TEST(Motion, PairsAreNamedByTheirLaterFrameAndCarryTheTranslation) {
  FakeAnalysis analysis;
  analysis.script = {flowOf(1.0f, -2.0f, Translation{-3, -2}), flowOf(0.5f, 0.25f)};
  const MotionRun run = runMotion(4, 3, frames(4, 3, 4), analysis);
  EXPECT_EQ(run.status, std::nullopt);
  EXPECT_EQ(run.out,
            "m 1 2.2361 1.0000 -2.0000 -3.0 -2.0\n"
            "m 2 0.5590 0.5000 0.2500 -0.0 0.0\n"
            "m 3 0.0000 0.0000 0.0000 -0.0 0.0\n");
}

class FrameRows : public testing::TestWithParam<std::int64_t> {};

TEST_P(FrameRows, HandTheEarlierFrameAsHandlerAndTheLaterAsTarget) {
  // Width 5 pads every row of the buffers, so this also shows that rows land at the stride;
  // width 16 fills its rows exactly, and those are read straight into the buffer.
  const std::int64_t width = GetParam();
  FakeAnalysis analysis;
  const auto input = frames(width, 3, 3);
  const MotionRun run = runMotion(width, 3, input, analysis, 7);
  ASSERT_EQ(run.status, std::nullopt);
  const std::size_t frameSize = std::size_t(width) * 3 * 4;
  ASSERT_EQ(analysis.earlierFrames.size(), 2u);
  for (std::size_t pair = 0; pair < 2; ++pair) {
    const std::vector<std::byte> earlier(input.begin() + std::ptrdiff_t(pair * frameSize),
                                         input.begin() + std::ptrdiff_t((pair + 1) * frameSize));
    const std::vector<std::byte> later(input.begin() + std::ptrdiff_t((pair + 1) * frameSize),
                                       input.begin() + std::ptrdiff_t((pair + 2) * frameSize));
    EXPECT_EQ(analysis.earlierFrames[pair].packed, earlier);
    EXPECT_EQ(analysis.laterFrames[pair].packed, later);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, FrameRows, testing::Values(5, 16));

TEST(Motion, WeightsComeFromTheEarlierFrame) {
  // Frames 0 and 2 weigh only their centre pixel; frame 1 is flat. The flow is (3, 4) at the
  // centre and (6, 8) elsewhere, so pair 1 (weighed by frame 0) measures the centre alone and
  // pair 2 (weighed by flat frame 1) takes the plain mean.
  const std::size_t frameSize = 3 * 3 * 4;
  std::vector<std::byte> input(frameSize * 3, std::byte{0});
  input[4 * 3] = std::byte{255};
  input[2 * frameSize + 4 * 3] = std::byte{255};
  std::vector<float> vectors;
  for (int j = 0; j < 9; ++j) {
    vectors.push_back(j == 4 ? 3.0f : 6.0f);
    vectors.push_back(j == 4 ? 4.0f : 8.0f);
  }
  FakeAnalysis analysis;
  analysis.fallback.vectors = vectors;
  const MotionRun run = runMotion(3, 3, input, analysis);
  EXPECT_EQ(run.status, std::nullopt);
  EXPECT_EQ(run.out, "m 1 5.0000 6.0000 8.0000 -0.0 0.0\nm 2 9.4444 6.0000 8.0000 -0.0 0.0\n");
}

TEST(Motion, FlowFieldOfItsOwnSizeIsMeasured) {
  FakeAnalysis analysis;
  analysis.fallback = flowOf(-1.5f, 2.0f, Translation{-0.25, 0.75}, 3, 2);
  const MotionRun run = runMotion(6, 4, frames(6, 4, 2), analysis);
  EXPECT_EQ(run.status, std::nullopt);
  EXPECT_EQ(run.out, "m 1 2.5000 -1.5000 2.0000 -0.2 0.8\n");
}

struct FailureCase {
  const char* name;
  std::int64_t width;
  std::int64_t height;
  std::size_t inputBytes;
  ScriptedAnalysis second;
  std::string lines;
  Failure failure;
};

class MotionFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(MotionFailure, EndsWithOneFailureAfterTheEarlierLines) {
  const auto& c = GetParam();
  FakeAnalysis analysis;
  analysis.script = {ScriptedAnalysis{}, c.second};
  // Only the byte count matters here; the frames of the huge sizes are never whole.
  auto input = frames(2, 2, 4);
  input.resize(std::min(input.size(), c.inputBytes));
  const MotionRun run = runMotion(c.width, c.height, input, analysis);
  EXPECT_EQ(run.out, c.lines);
  EXPECT_EQ(run.status, c.failure);
}

const std::string firstLine = "m 1 0.0000 0.0000 0.0000 -0.0 0.0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MotionFailure,
    testing::Values(
        FailureCase{"PartialFirstFrame", 2, 2, 15, {}, "", Failure{1, "Strom endet mitten im Frame"}},
        FailureCase{
            "PartialThirdFrame", 2, 2, 16 * 3 - 1, {}, firstLine, Failure{1, "Strom endet mitten im Frame"}},
        FailureCase{"AnalysisError", 2, 2, 16 * 4, failing("the request failed"), firstLine,
                    Failure{1, "Vision: the request failed"}},
        FailureCase{"NoFlowField", 2, 2, 16 * 4, withoutFlow(Translation{-1, 1}), firstLine,
                    Failure{1, "Kein optischer Fluss bei Frame 2"}},
        FailureCase{"ByteCountOverflows",
                    std::int64_t(1) << 31,
                    std::int64_t(1) << 31,
                    16,
                    {},
                    "",
                    Failure{1, "Kein Speicher für Bildpuffer"}},
        FailureCase{"FrameCannotBeAllocated",
                    std::int64_t(1) << 30,
                    std::int64_t(1) << 24,
                    16,
                    {},
                    "",
                    Failure{1, "Kein Speicher für Bildpuffer"}}),
    [](const testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST(Motion, AFailedPairEndsAtOnceWhileTheNextFrameIsAwaited) {
  // Two frames, then the input stays open without another byte: the failure of pair 1 must not
  // wait for frame 2.
  FakeAnalysis analysis;
  analysis.script = {failing("the request failed")};
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const auto input = frames(2, 2, 2);
  ASSERT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
  const Status status = motion(2, 2, analysis, MotionStreams{in[0], out[1]}, testPool());
  EXPECT_EQ(status, (Failure{1, "Vision: the request failed"}));
  for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

TEST(Motion, LinesAreTheSameWhenTheInputComesByteByByte) {
  FakeAnalysis analysis;
  analysis.script = {flowOf(1.0f, -2.0f, Translation{-3, -2}), flowOf(0.5f, 0.25f)};
  const MotionRun run = runMotion(4, 3, frames(4, 3, 3), analysis, 1);
  EXPECT_EQ(run.status, std::nullopt);
  EXPECT_EQ(run.out, "m 1 2.2361 1.0000 -2.0000 -3.0 -2.0\nm 2 0.5590 0.5000 0.2500 -0.0 0.0\n");
}

}  // namespace
}  // namespace vantera
