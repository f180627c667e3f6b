#include "retime/retime.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/work_pool_testonly.h"
#include "platform/interpolation/interpolation_fake_testonly.h"

namespace vantera {
namespace {

// A file-backed descriptor: written up front for input, read back for output.
struct TempFile {
  FILE* file = std::tmpfile();
  ~TempFile() { std::fclose(file); }
  int fd() const { return fileno(file); }
  void write(const std::string& bytes) const {
    ASSERT_EQ(::write(fd(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::lseek(fd(), 0, SEEK_SET);
  }
  std::string contents() const {
    std::string all;
    ::lseek(fd(), 0, SEEK_SET);
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd(), chunk, sizeof chunk)) > 0;) all.append(chunk, std::size_t(got));
    return all;
  }
  off_t position() const { return ::lseek(fd(), 0, SEEK_CUR); }
};

// Source frame k of a w × h stream: every sample is 1000 × (k + 1), alpha opaque.
std::string sourceFrame(std::int64_t k, std::int64_t w, std::int64_t h) {
  std::string frame;
  for (std::int64_t i = 0; i < w * h; ++i) {
    for (int c = 0; c < 4; ++c) {
      const auto v = std::uint16_t(c == 3 ? 65535 : 1000 * (k + 1));
      frame.push_back(char(v & 0xff));
      frame.push_back(char(v >> 8));
    }
  }
  return frame;
}

struct Harness {
  TempFile in, out, progress;
  FakeInterpolation interpolation;
  std::unique_ptr<RenderContext> context = makeRenderContext(testPool());

  explicit Harness(std::int64_t frames, std::int64_t w = 4, std::int64_t h = 2) {
    std::string all;
    for (std::int64_t k = 0; k < frames; ++k) all += sourceFrame(k, w, h);
    in.write(all);
  }
  Status run(const RetimePlan& plan, const WorkPool& pool = testPool()) {
    return retime(plan, interpolation, *context, {in.fd(), out.fd(), progress.fd()}, pool);
  }
};

TEST(Retime, StraightCopiesPassTheBytesThroughWithProgress) {
  Harness harness(3);
  const RetimePlan plan{4, 2, 0.5, {{0, 0, 0, 0}, {2, -1, 0.0005, 0}, {2, 0, 0, 0}}};
  EXPECT_EQ(harness.run(plan), std::nullopt);
  EXPECT_EQ(harness.out.contents(), sourceFrame(0, 4, 2) + sourceFrame(2, 4, 2) + sourceFrame(2, 4, 2));
  EXPECT_EQ(harness.progress.contents(), "f 1\nf 2\nf 3\n");
  EXPECT_EQ(harness.interpolation.supportQueries, 0);
  EXPECT_EQ(harness.interpolation.sessionsStarted, 0);
}

TEST(Retime, EmptyPlanReadsAndWritesNothing) {
  Harness harness(2);
  EXPECT_EQ(harness.run({4, 2, 1, {}}), std::nullopt);
  EXPECT_EQ(harness.in.position(), 0);
  EXPECT_EQ(harness.out.contents(), "");
}

TEST(Retime, ShiftedCopyRepeatsTheEdge) {
  Harness harness(1, 12, 1);
  // Column 0 of the source is brighter, so a shift right by 10 repeats it 11 times.
  std::string frame = sourceFrame(0, 12, 1);
  frame[0] = frame[2] = frame[4] = char(0xff);
  frame[1] = frame[3] = frame[5] = char(0xff);
  harness.in.write(frame);
  EXPECT_EQ(harness.run({12, 1, 1, {{0, 0, 10, 0}}}), std::nullopt);
  const std::string out = harness.out.contents();
  ASSERT_EQ(out.size(), frame.size());
  for (int x = 0; x < 12; ++x) {
    EXPECT_EQ(out.substr(std::size_t(x) * 8, 6), frame.substr(x <= 10 ? 0 : 8, 6)) << x;
  }
}

TEST(Retime, RunsOfEntriesBetweenTheSameFramesShareOneRequest) {
  Harness harness(8);
  const RetimePlan plan{4,
                        2,
                        1,
                        {{5, 0.25, 0, 0},
                         {5, 0.5, 0, 0},
                         {5, 0.75, 0, 0},
                         {5, 0, 0, 0},
                         {5, 0.5, 0, 0},
                         {6, 1.0 / 3, 0, 0},
                         {6, 0.0001, 0, 0}}};
  EXPECT_EQ(harness.run(plan), std::nullopt);
  const auto& requests = harness.interpolation.requests;
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], (std::vector<float>{0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(requests[1], std::vector<float>{0.5f});
  EXPECT_EQ(requests[2], (std::vector<float>{float(1.0 / 3), 0.0001f}));
  EXPECT_EQ(harness.interpolation.sessionsStarted, 1);
  EXPECT_EQ(harness.interpolation.sessionsEnded, 1);
  EXPECT_EQ(harness.out.contents().size(), 7u * 64);
  EXPECT_EQ(harness.progress.contents(), "f 1\nf 2\nf 3\nf 4\nf 5\nf 6\nf 7\n");
  // The copy entry between the groups is source frame 5 unchanged.
  EXPECT_EQ(harness.out.contents().substr(3 * 64, 64), sourceFrame(5, 4, 2));
}

// Consecutive groups hand the next frame on: only a group whose source frame was the last
// group's next one says so, and any other lets the service go of what it kept first. Going back
// to a frame no longer held fails all the same.
TEST(Retime, HandsTheNextFrameOnToTheFollowingGroup) {
  Harness harness(4);
  const RetimePlan plan{
      4,
      2,
      1,
      {{0, 0.5, 0, 0}, {1, 0.5, 0, 0}, {1, 0, 0, 0}, {1, 0.25, 0, 0}, {2, 0.5, 0, 0}, {0, 0.5, 0, 0}}};
  EXPECT_EQ(harness.run(plan), (Failure{1, "Frame 0 ist schon verworfen"}));
  EXPECT_EQ(harness.interpolation.continued, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(harness.interpolation.releases, 2);
  EXPECT_EQ(harness.out.contents().substr(2 * 64, 64), sourceFrame(1, 4, 2));
}

// A long stream of consecutive pairs goes through a fixed few working buffers, whatever its
// length: the source and next frame, and the frame announced to follow where work overlaps.
struct BuffersCase {
  const char* name;
  int threads;
  std::size_t buffers;
};
class RetimeBuffersTest : public testing::TestWithParam<BuffersCase> {};
TEST_P(RetimeBuffersTest, AreReusedFromGroupToGroup) {
  Harness harness(25);
  RetimePlan plan{4, 2, 1, {}};
  for (std::int64_t k = 0; k < 24; ++k) {
    plan.frames.push_back({k, 0, 0, 0});
    plan.frames.push_back({k, 0.5, 0, 0});
  }
  const WorkPool pool(GetParam().threads);
  EXPECT_EQ(harness.run(plan, pool), std::nullopt);
  EXPECT_EQ(harness.interpolation.requests.size(), 24u);
  EXPECT_EQ(harness.interpolation.framesSeen.size(), GetParam().buffers);
  EXPECT_EQ(harness.out.contents().size(), 48u * 64);
}
INSTANTIATE_TEST_SUITE_P(Threads, RetimeBuffersTest,
                         testing::Values(BuffersCase{"oneThread", 1, 2}, BuffersCase{"overlapping", 2, 3}),
                         [](const auto& testCase) { return testCase.param.name; });

struct FailureCase {
  const char* name;
  void (*script)(FakeInterpolation&);
  RetimePlan plan;
  std::int64_t frames;
  Failure failure;
  bool readsInput;
};

class RetimeFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(RetimeFailureTest, EndsWithItsMessage) {
  const auto& c = GetParam();
  Harness harness(c.frames);
  c.script(harness.interpolation);
  EXPECT_EQ(harness.run(c.plan), c.failure);
  if (!c.readsInput) {
    EXPECT_EQ(harness.in.position(), 0);
  }
  EXPECT_EQ(harness.interpolation.sessionsEnded, 0);
}

const RetimePlan lateInterpolation{4, 2, 1, {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0.5, 0, 0}}};

INSTANTIATE_TEST_SUITE_P(
    Failures, RetimeFailureTest,
    testing::Values(FailureCase{"unavailable",
                                [](FakeInterpolation& f) { f.supported = false; },
                                lateInterpolation,
                                3,
                                {2, "Bildinterpolation von macOS nicht verfügbar"},
                                false},
                    FailureCase{"sizeRefused",
                                [](FakeInterpolation& f) { f.refuseSize = true; },
                                {-4, 2, 1, {{0, 0.5, 0, 0}}},
                                3,
                                {2, "Bildgröße -4 x 2 wird nicht unterstützt"},
                                false},
                    FailureCase{"request",
                                [](FakeInterpolation& f) { f.requestError = "Fluss fehlt."; },
                                lateInterpolation,
                                3,
                                {1, "Interpolation fehlgeschlagen bei Frame 1: Fluss fehlt."},
                                true},
                    FailureCase{"nextMissing",
                                [](FakeInterpolation&) {},
                                {4, 2, 1, {{2, 0.5, 0, 0}}},
                                3,
                                {1, "Quelle endet vor Frame 3"},
                                true},
                    FailureCase{"highestIndex",
                                [](FakeInterpolation&) {},
                                {4, 2, 1, {{9223372036854775807, 0.5, 0, 0}}},
                                3,
                                {1, "Quelle endet vor Frame 9223372036854775807"},
                                true},
                    FailureCase{"overflowingFrame",
                                [](FakeInterpolation&) {},
                                {std::int64_t(1) << 32, std::int64_t(1) << 30, 1, {{0, 0, 0, 0}}},
                                1,
                                {1, "Kein Speicher für Bildpuffer"},
                                false},
                    FailureCase{"stepBackTwo",
                                [](FakeInterpolation&) {},
                                {4, 2, 1, {{3, 0, 0, 0}, {1, 0, 0, 0}}},
                                4,
                                {1, "Frame 1 ist schon verworfen"},
                                true}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(Retime, FramesWrittenBeforeAFailureStay) {
  Harness harness(2);
  EXPECT_EQ(harness.run({4, 2, 1, {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}}}),
            (Failure{1, "Quelle endet vor Frame 2"}));
  EXPECT_EQ(harness.out.contents(), sourceFrame(0, 4, 2) + sourceFrame(1, 4, 2));
  EXPECT_EQ(harness.progress.contents(), "f 1\nf 2\n");
}

// Each frame of a group is written as soon as it is made: those made before a request fails
// part-way are out, with their progress lines, straight or framed alike.
TEST(Retime, AGroupsFramesGoOutAsTheyAreMade) {
  for (const double zoom : {1.0, 1.5}) {
    Harness harness(2);
    harness.interpolation.requestError = "Kein Speicher.";
    harness.interpolation.requestErrorAfter = 2;
    EXPECT_EQ(harness.run({4, 2, zoom, {{0, 0, 0, 0}, {0, 0.25, 0, 0}, {0, 0.5, 0, 0}, {0, 0.75, 0, 0}}}),
              (Failure{1, "Interpolation fehlgeschlagen bei Frame 0: Kein Speicher."}));
    EXPECT_EQ(harness.out.contents().size(), 3u * 64);
    EXPECT_EQ(harness.progress.contents(), "f 1\nf 2\nf 3\n");
  }
}

// Frames of no bytes take no reading, however far the plan jumps; the window's rules still hold.
TEST(Retime, FramesOfNoBytesAreNotReadOneByOne) {
  Harness harness(2);
  EXPECT_EQ(harness.run({0, 2, 1, {{9223372036854775806, 0, 0, 0}, {9223372036854775805, -1, 0, 0}}}),
            std::nullopt);
  EXPECT_EQ(harness.out.contents(), "");
  EXPECT_EQ(harness.progress.contents(), "f 1\nf 2\n");
  EXPECT_EQ(harness.in.position(), 0);
  EXPECT_EQ(harness.run({-64, 2, 1, {{5, 0, 0, 0}, {3, 0, 0, 0}}}),
            (Failure{1, "Frame 3 ist schon verworfen"}));
}

TEST(Retime, InterpolatedStraightEntryIsRawOfTheServiceBuffer) {
  Harness harness(2, 3, 1);
  EXPECT_EQ(harness.run({3, 1, 1, {{0, 0.5, 0, 0}}}), std::nullopt);
  // The fake mixes the two decoded frames; encoded back it lies between them.
  const std::string out = harness.out.contents();
  ASSERT_EQ(out.size(), 24u);
  const int red = (unsigned char)out[0] | (unsigned char)out[1] << 8;
  EXPECT_GT(red, 1000);
  EXPECT_LT(red, 2000);
  EXPECT_EQ((unsigned char)out[6] | (unsigned char)out[7] << 8, 65535);
}

// Each request announces the next frame of the request after it when that group continues the
// pair and its frame is at hand.
TEST(Retime, AnnouncesTheFollowingPairWhenItContinues) {
  Harness harness(5);
  const RetimePlan plan{
      4, 2, 1, {{0, 0.5, 0, 0}, {1, 0, 0, 0}, {1, 0.5, 0, 0}, {2, 0.5, 0, 0}, {3, 0.5, 0, 0}}};
  const WorkPool two(2);
  EXPECT_EQ(harness.run(plan, two), std::nullopt);
  const auto& next = harness.interpolation.nextSamples;
  const auto& following = harness.interpolation.followingSamples;
  ASSERT_EQ(following.size(), 4u);
  for (std::size_t k : {0u, 1u, 2u}) {
    ASSERT_TRUE(following[k].has_value()) << k;
    EXPECT_EQ(*following[k], next[k + 1]) << k;
  }
  EXPECT_EQ(following[3], std::nullopt);
  EXPECT_EQ(harness.out.contents().size(), 5u * 64);
}

TEST(Retime, AnnouncesNothingForAGroupThatJumps) {
  Harness harness(5);
  const WorkPool two(2);
  EXPECT_EQ(harness.run({4, 2, 1, {{0, 0.5, 0, 0}, {2, 0.5, 0, 0}, {3, 0.5, 0, 0}}}, two), std::nullopt);
  const auto& following = harness.interpolation.followingSamples;
  ASSERT_EQ(following.size(), 3u);
  EXPECT_EQ(following[0], std::nullopt);
  EXPECT_TRUE(following[1].has_value());
  EXPECT_EQ(following[2], std::nullopt);
}

// A frame read ahead that is cut short fails the group that needs it, with the same message as
// without reading ahead; the frames before it are all written.
TEST(Retime, AFrameCutShortFailsTheGroupThatNeedsIt) {
  Harness harness(0);
  harness.in.write(sourceFrame(0, 4, 2) + sourceFrame(1, 4, 2) + sourceFrame(2, 4, 2) +
                   sourceFrame(3, 4, 2).substr(0, 10));
  const WorkPool two(2);
  EXPECT_EQ(harness.run({4, 2, 1, {{0, 0.5, 0, 0}, {1, 0.5, 0, 0}, {2, 0.5, 0, 0}}}, two),
            (Failure{1, "Strom endet mitten im Frame"}));
  EXPECT_EQ(harness.out.contents().size(), 2u * 64);
}

// A host that sends the next frame only once it has the frames made so far is never waited on
// for a frame read ahead.
TEST(Retime, ALockStepHostIsNotWaitedOnForTheFrameAfterNext) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  TempFile progress;
  FakeInterpolation interpolation;
  auto context = makeRenderContext(testPool());
  const RetimePlan plan{4, 2, 1, {{0, 0, 0, 0}, {0, 0.5, 0, 0}, {1, 0, 0, 0}, {1, 0.5, 0, 0}, {2, 0, 0, 0}}};
  std::string received;
  std::thread host([&] {
    const std::string first = sourceFrame(0, 4, 2) + sourceFrame(1, 4, 2);
    EXPECT_EQ(::write(in[1], first.data(), first.size()), ssize_t(first.size()));
    char chunk[64];
    while (received.size() < 2 * 64) {
      const ssize_t got = ::read(out[0], chunk, sizeof chunk);
      if (got <= 0) break;
      received.append(chunk, std::size_t(got));
    }
    const std::string last = sourceFrame(2, 4, 2);
    EXPECT_EQ(::write(in[1], last.data(), last.size()), ssize_t(last.size()));
    ::close(in[1]);
    for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;)
      received.append(chunk, std::size_t(got));
  });
  const WorkPool two(2);
  const Status outcome = retime(plan, interpolation, *context, {in[0], out[1], progress.fd()}, two);
  ::close(out[1]);
  host.join();
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_EQ(received.size(), 5u * 64);
}

// On one core nothing is overlapped: no pair is announced.
TEST(Retime, AnnouncesNothingOnOneThread) {
  Harness harness(4);
  const WorkPool one(1);
  EXPECT_EQ(harness.run({4, 2, 1, {{0, 0.5, 0, 0}, {1, 0.5, 0, 0}, {2, 0.5, 0, 0}}}, one), std::nullopt);
  for (const auto& following : harness.interpolation.followingSamples) EXPECT_EQ(following, std::nullopt);
}

}  // namespace
}  // namespace vantera
