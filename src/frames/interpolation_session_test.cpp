/*
 * Runs whole requests against a fake service and checks the frames handed on, the failures and the
 * limits of phase times. Most tests go through one helper that starts a session, fills two source
 * frames, and records what the sink receives. The fake is scripted before the helper runs and
 * keeps the requests it was given, which shows whether a refusal came before or after the service
 * was asked to process anything.
 */
#include "frames/interpolation_session.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/case_name_testonly.h"
#include "base/half.h"
#include "platform/interpolation/interpolation_fake_testonly.h"

namespace vantera {
namespace {

// What a request handed on: per frame its position, buffer, size and first sample.
struct HandedFrame {
  std::size_t position;
  // Kept only to compare addresses with the destination; the pixels behind it change with each
  // phase.
  const PixelBuffer* buffer;
  std::int64_t width;
  std::int64_t height;
  std::size_t bytesPerRow;
  std::uint16_t sample;
};

// Starts a 4 × 2 session on `fake` and runs request `request` at `phases` through it, from a
// source frame of samples 0 to a next frame of samples 1; the sink fails at position `stopAt`.
Result<std::vector<HandedFrame>> runRequest(FakeInterpolation& fake, std::int64_t request,
                                            const std::vector<double>& phases,
                                            std::size_t stopAt = std::size_t(-1)) {
  auto session = startInterpolation(fake, 4, 2);
  if (!session.ok()) return session.failure();
  auto source = takeBuffer(session.value());
  auto next = takeBuffer(session.value());
  auto destination = takeBuffer(session.value());
  if (!source.ok() || !next.ok() || !destination.ok()) return Failure{1, "no buffer"};
  for (std::int64_t y = 0; y < 2; ++y) {
    // Sixteen half floats fill a row: four pixels of four channels.
    for (std::int64_t x = 0; x < 16; ++x) {
      reinterpret_cast<std::uint16_t*>(baseAddress(*source.value()) + y * source.value()->bytesPerRow)[x] =
          floatToHalf(0.0f);
      reinterpret_cast<std::uint16_t*>(baseAddress(*next.value()) + y * next.value()->bytesPerRow)[x] =
          floatToHalf(1.0f);
    }
  }
  std::vector<HandedFrame> handed;
  const PhaseSink sink = [&](std::size_t position, PixelBuffer& frame) -> Status {
    if (position == stopAt) return Failure{1, "Bild nicht geschrieben: out.raw"};
    // The sample is copied here, during the call, because the next phase overwrites the same
    // buffer.
    handed.push_back({position, &frame, frame.width, frame.height, frame.bytesPerRow,
                      *reinterpret_cast<const std::uint16_t*>(baseAddress(frame))});
    return std::nullopt;
  };
  if (auto failure = interpolateEach(session.value(), std::move(source.value()), std::move(next.value()),
                                     request, phases, destination.value().get(), "Frame 7", sink)) {
    return *failure;
  }
  for (const HandedFrame& frame : handed) {
    if (frame.buffer != destination.value().get()) return Failure{1, "not the destination"};
  }
  return handed;
}

// With samples 0 and 1 at the two ends, a frame mixed at phase p holds p itself, so one sample
// tells which phase was made.
TEST(InterpolationSession, HandsOnOneFrameOfTheSessionsSizePerPhaseInOrder) {
  FakeInterpolation fake;
  // Request 3 starts at 30000 ms, which puts these phases at 30250, 30333, 30000 and 31000 ms. The
  // slightly negative one truncates to an offset of zero, yet reaches the service as -0.0009.
  const auto frames = runRequest(fake, 3, {0.25, 1.0 / 3, -0.0009, 1.0});
  ASSERT_TRUE(frames.ok()) << frames.failure().message;
  ASSERT_EQ(frames.value().size(), 4u);
  const std::vector<float> mixed = {0.25f, float(1.0 / 3), float(-0.0009), 1.0f};
  for (std::size_t k = 0; k < 4; ++k) {
    const HandedFrame& frame = frames.value()[k];
    EXPECT_EQ(frame.position, k);
    EXPECT_EQ(frame.width, 4);
    EXPECT_EQ(frame.height, 2);
    EXPECT_EQ(frame.bytesPerRow, fake.rowAlignment);
    // Each frame was handed on before the next overwrote the one buffer they share.
    EXPECT_EQ(frame.sample, floatToHalf(mixed[k])) << k;
  }
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0], mixed);
}

// A sink that fails ends the request there with its own failure; the frames before it were
// handed on.
TEST(InterpolationSession, AFailingSinkEndsTheRequestWithItsFailure) {
  FakeInterpolation fake;
  const auto frames = runRequest(fake, 0, {0.25, 0.5, 0.75}, 1);
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.failure(), (Failure{1, "Bild nicht geschrieben: out.raw"}));
  // The request still counts as one, since it had reached the service before the sink stopped it.
  ASSERT_EQ(fake.requests.size(), 1u);
}

struct TimeCase {
  const char* name;
  std::int64_t request;
  double phase;
  bool timed;
};

class PhaseTimeTest : public testing::TestWithParam<TimeCase> {};

TEST_P(PhaseTimeTest, NeedsAFinite64BitTimeOnTheRequestsStretch) {
  EXPECT_EQ(phaseHasATime(GetParam().request, GetParam().phase), GetParam().timed);
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr std::int64_t lastRequest = std::numeric_limits<std::int64_t>::max() / 10000;

// The cases take the checks one by one. 9.2e15 gives an offset of 9.2e18 ms, just inside the limit
// of about 9.22e18, and 9.3e15 lies outside it. The late request starts at 1e18 ms: its start and
// its offset each fit, but their sum of 1.02e19 does not. A negative phase may reach back before
// its own stretch, as request 5 at -40.25 does with 50000 - 40250 = 9750 ms.
INSTANTIATE_TEST_SUITE_P(
    Phases, PhaseTimeTest,
    testing::Values(TimeCase{"Half", 0, 0.5, true}, TimeCase{"NegativeAndLarge", 5, -40.25, true},
                    TimeCase{"Nan", 0, nan, false}, TimeCase{"Infinite", 0, infinity, false},
                    TimeCase{"NegativeInfinite", 0, -infinity, false}, TimeCase{"Huge", 0, 1e300, false},
                    TimeCase{"LargestWithinTheFirstStretch", 0, 9.2e15, true},
                    TimeCase{"BeyondTheRange", 0, 9.3e15, false}, TimeCase{"BelowTheRange", 0, -1e17, false},
                    TimeCase{"LateRequestPushesItOver", 100000000000000, 9.2e15, false},
                    TimeCase{"LastRequest", lastRequest, 0.5, true},
                    TimeCase{"RequestBeyondTheTimeline", lastRequest + 1, 0.5, false}),
    caseName);

struct RefusalCase {
  const char* name;
  // Sets up the fake before the session starts; a plain function pointer, so the lambdas given for
  // it cannot capture.
  void (*script)(FakeInterpolation& fake);
  std::int64_t request;
  std::vector<double> phases;
  Failure failure;
  // How many requests the fake has recorded by the end: 0 when the refusal came before processing,
  // 1 when processing itself failed.
  std::size_t requests;
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, EndsWithItsMessage) {
  const RefusalCase& c = GetParam();
  FakeInterpolation fake;
  c.script(fake);
  const auto frames = runRequest(fake, c.request, c.phases);
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.failure(), c.failure);
  EXPECT_EQ(fake.requests.size(), c.requests);
  // The helper never ends its session, so a count above zero would mean that a failing call had
  // ended it.
  EXPECT_EQ(fake.sessionsEnded, 0);
}

// Leaves the fake willing, so that the refusal can only come from the check of the phase times.
void asIs(FakeInterpolation&) {}

INSTANTIATE_TEST_SUITE_P(
    Service, RefusalTest,
    testing::Values(
        RefusalCase{"Unavailable",
                    [](FakeInterpolation& f) { f.supported = false; },
                    0,
                    {0.5},
                    Failure{2, "Bildinterpolation von macOS nicht verfügbar"},
                    0},
        RefusalCase{"SizeRefused",
                    [](FakeInterpolation& f) { f.refuseSize = true; },
                    0,
                    {0.5},
                    Failure{2, "Bildgröße 4 x 2 wird nicht unterstützt"},
                    0},
        RefusalCase{"SessionNotStarted",
                    [](FakeInterpolation& f) { f.sessionError = "Kein Gerät."; },
                    0,
                    {0.5},
                    Failure{1, "Sitzung nicht gestartet: Kein Gerät."},
                    0},
        RefusalCase{"ParametersRefused",
                    [](FakeInterpolation& f) { f.refuseParameters = true; },
                    0,
                    {0.5},
                    Failure{1, "Parameter für Frame 7 ungültig"},
                    0},
        RefusalCase{"NanPhase", asIs, 0, {0.5, nan}, Failure{1, "Parameter für Frame 7 ungültig"}, 0},
        RefusalCase{"RequestBeyondTheTimeline",
                    asIs,
                    std::numeric_limits<std::int64_t>::max() / 1000,
                    {0.5},
                    Failure{1, "Parameter für Frame 7 ungültig"},
                    0},
        RefusalCase{"RequestFailed",
                    [](FakeInterpolation& f) { f.requestError = "Fluss nicht berechnet."; },
                    0,
                    {0.5},
                    Failure{1, "Interpolation fehlgeschlagen bei Frame 7: Fluss nicht berechnet."},
                    1}),
    caseName);

}  // namespace
}  // namespace vantera
