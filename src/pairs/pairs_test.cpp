/*
 * Runs whole orders through runOrder against a fake interpolation service, with PNG files as input
 * and raw files as output in a temporary folder made for each test. The standard pair is black to
 * white, so a colour sample at phase p is known beforehand: sample() picks it out of the written
 * bytes and blendSample() computes what it must be. The "done" lines go to a file in the same
 * folder, which printed() reads back. Failures are provoked either by setting the fake before the
 * run or by giving jobs that cannot be read or written, and the tests then check what earlier jobs
 * left behind.
 */
#include "pairs/pairs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/half.h"
#include "base/work_pool_testonly.h"
#include "frames/rgba16.h"
#include "platform/image_files/image_writer_testonly.h"
#include "platform/interpolation/interpolation_fake_testonly.h"

namespace vantera {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so where absence matters the tests ask
// fs::exists as well.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One 16-bit sample of an RGBA16 file: channel k of pixel (x, row) of frame `frame`.
std::uint16_t sample(const std::string& bytes, std::int64_t width, std::int64_t height, std::int64_t frame,
                     std::int64_t x, std::int64_t row, int k) {
  // Frames follow one another without header or padding, 8 bytes a pixel, low byte first. In a 4 x
  // 2 file, channel 2 of pixel (3, 1) in frame 1 is at ((1 * 2 + 1) * 4 + 3) * 8 + 4 = 124. The
  // index is not checked, so the file must be long enough.
  const std::size_t at = std::size_t(((frame * height + row) * width + x) * 8 + 2 * std::int64_t(k));
  return std::uint16_t(std::uint8_t(bytes[at]) | (std::uint8_t(bytes[at + 1]) << 8));
}

// The RGBA16 colour sample the fake's blend of linear 0 and 1 gives at `phase`.
std::uint16_t blendSample(float phase) { return colourSample(halfToFloat(floatToHalf(phase))); }

class PairsTest : public testing::Test {
 protected:
  PairsTest() {
    // mkdtemp writes the generated name over the X's, so it needs a string of its own that it may
    // change.
    std::string pattern = (fs::temp_directory_path() / "vantera-pairs-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    // The descriptor stays open for the whole test, so several runs in one test add their lines
    // one after another.
    outFd_ = ::open(file("stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    writeSolid(file("black.png"), 4, 2, 0);
    writeSolid(file("white.png"), 4, 2, 255);
  }
  ~PairsTest() override {
    ::close(outFd_);
    fs::remove_all(dir_);
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // A helper returning void, since ASSERT_TRUE needs that. A failed assertion leaves only this
  // helper; the caller goes on.
  static void writeSolid(const std::string& path, int width, int height, std::uint8_t value) {
    const std::vector<std::uint8_t> pixels(std::size_t(width * height * 3), value);
    ASSERT_TRUE(writeImageFile(path, OIIO::ImageSpec(width, height, 3, OIIO::TypeDesc::UINT8),
                               OIIO::TypeDesc::UINT8, pixels.data()));
  }

  Job job(std::vector<double> phases, const std::string& out) const {
    return Job{file("black.png"), file("white.png"), std::move(phases), file(out)};
  }

  // The fake is shared by all runs of one test, so its counters and recorded requests add up
  // across them.
  Status run(const Order& order) { return runOrder(order, fake_, *context_, *images_, testPool(), outFd_); }
  std::string printed() const { return contents(file("stdout")); }

  FakeInterpolation fake_;
  std::unique_ptr<RenderContext> context_ = makeRenderContext(testPool());
  std::unique_ptr<ImageFiles> images_ = makeImageFiles(testPool());

 private:
  fs::path dir_;
  int outFd_ = -1;
};

// Two jobs share one session but make one request each. Three frames of 4 x 2 pixels at 8 bytes
// make 192 bytes, one frame makes 64. The pictures have no alpha channel, so alpha must come out
// as full, 65535, at every phase.
TEST_F(PairsTest, WritesEachJobsFramesAndReportsItDone) {
  const Order order{4, 2, {job({0.25, 0.5, 0.75}, "0.raw"), job({0.5}, "1.raw")}};
  ASSERT_EQ(run(order), std::nullopt);
  EXPECT_EQ(printed(), "done 0\ndone 1\n");
  EXPECT_EQ(fs::file_size(file("0.raw")), 3u * 4 * 2 * 8);
  EXPECT_EQ(fs::file_size(file("1.raw")), 1u * 4 * 2 * 8);
  EXPECT_EQ(fake_.sessionsStarted, 1);
  EXPECT_EQ(fake_.sessionsEnded, 1);
  ASSERT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(fake_.requests[0], (std::vector<float>{0.25f, 0.5f, 0.75f}));

  const auto bytes = contents(file("0.raw"));
  const float phases[] = {0.25f, 0.5f, 0.75f};
  for (int frame = 0; frame < 3; ++frame) {
    for (int row = 0; row < 2; ++row) {
      for (int x = 0; x < 4; ++x) {
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(sample(bytes, 4, 2, frame, x, row, k), blendSample(phases[frame]));
        EXPECT_EQ(sample(bytes, 4, 2, frame, x, row, 3), 65535);
      }
    }
  }
}

// Phases that go backwards or repeat must be neither sorted nor merged: each gets its own frame,
// at its place in the list.
TEST_F(PairsTest, KeepsThePhasesInTheirOrder) {
  ASSERT_EQ(run(Order{4, 2, {job({0.75, 0.25, 0.75}, "out.raw")}}), std::nullopt);
  const auto bytes = contents(file("out.raw"));
  EXPECT_EQ(sample(bytes, 4, 2, 0, 0, 0, 0), blendSample(0.75f));
  EXPECT_EQ(sample(bytes, 4, 2, 1, 0, 0, 0), blendSample(0.25f));
  EXPECT_EQ(sample(bytes, 4, 2, 2, 0, 0, 0), blendSample(0.75f));
}

// 1.0 / 3 has no exact single-precision value, so the expectation converts it in the same way. The
// slightly negative phase must arrive as it is, not clamped to 0.
TEST_F(PairsTest, EachJobIsOneRequestWithItsPhasesAsSinglePrecision) {
  const Order order{4, 2, {job({0.5}, "0.raw"), job({0.25, 1.0 / 3, -0.0009, 1.0}, "1.raw")}};
  ASSERT_EQ(run(order), std::nullopt);
  ASSERT_EQ(fake_.requests.size(), 2u);
  EXPECT_EQ(fake_.requests[0], std::vector<float>{0.5f});
  EXPECT_EQ(fake_.requests[1], (std::vector<float>{0.25f, float(1.0 / 3), float(-0.0009), 1.0f}));
}

// Jobs before the refused one stay written and reported; the refused one writes nothing.
TEST_F(PairsTest, AJobWhosePhaseCannotBeTimedEndsTheRunAfterTheEarlierJobs) {
  const Order order{4,
                    2,
                    {job({0.5}, "0.raw"), job({0.5}, "1.raw"),
                     job({0.5, std::numeric_limits<double>::quiet_NaN()}, "2.raw")}};
  // The fake has seen only two requests, so the job with the NaN was turned down before reaching
  // it. No frame was made, and therefore no output file was opened.
  EXPECT_EQ(run(order), Failure(1, "Parameter für Auftrag 2 ungültig"));
  EXPECT_EQ(printed(), "done 0\ndone 1\n");
  EXPECT_TRUE(fs::exists(file("1.raw")));
  EXPECT_FALSE(fs::exists(file("2.raw")));
  EXPECT_EQ(fake_.requests.size(), 2u);
}

// One way for the run to fail at its first job or before it. `script` sets up the fake, and
// `requests` is how many requests must have reached it by then.
struct RefusalCase {
  const char* name;
  void (*script)(FakeInterpolation& fake);
  Order order;
  Failure failure;
  int requests;
};

// GoogleTest looks for this name. NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public PairsTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, EndsTheRunWithItsMessage) {
  const RefusalCase& c = GetParam();
  c.script(fake_);
  Order order = c.order;
  // The cases are built before any test folder exists, so they hold only phases and a bare output
  // name. Here each job gets the fixture's pictures and full path.
  for (Job& each : order.jobs) each = job(each.phases, each.out);
  EXPECT_EQ(run(order), c.failure);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(int(fake_.requests.size()), c.requests);
  // runOrder returns at the first failure without reaching endInterpolation, so even a session
  // that was started is not counted as ended.
  EXPECT_EQ(fake_.sessionsEnded, 0);
  EXPECT_FALSE(fs::exists(file("out.raw")));
}

// The first two cases have no jobs, which shows that support and size are checked when the session
// starts; they fail with 2, a failed request with 1.
INSTANTIATE_TEST_SUITE_P(
    Service, RefusalTest,
    testing::Values(
        RefusalCase{"UnavailableWithoutJobs", [](FakeInterpolation& f) { f.supported = false; },
                    Order{4, 2, {}}, Failure{2, "Bildinterpolation von macOS nicht verfügbar"}, 0},
        RefusalCase{"NegativeSizeRefusedWithoutJobs", [](FakeInterpolation& f) { f.refuseSize = true; },
                    Order{-3, 0, {}}, Failure{2, "Bildgröße -3 x 0 wird nicht unterstützt"}, 0},
        RefusalCase{"RequestFailed", [](FakeInterpolation& f) { f.requestError = "Fluss nicht berechnet."; },
                    Order{4, 2, {Job{"", "", {0.5}, "out.raw"}}},
                    Failure{1, "Interpolation fehlgeschlagen bei Auftrag 0: Fluss nicht berechnet."}, 1},
        // The frames made before the failure went into a file that never got its name.
        RefusalCase{"RequestFailedPartWay",
                    [](FakeInterpolation& f) {
                      f.requestError = "Kein Speicher.";
                      f.requestErrorAfter = 2;
                    },
                    Order{4, 2, {Job{"", "", {0.25, 0.5, 0.75}, "out.raw"}}},
                    Failure{1, "Interpolation fehlgeschlagen bei Auftrag 0: Kein Speicher."}, 1}),
    [](const testing::TestParamInfo<RefusalCase>& tested) { return std::string(tested.param.name); });

TEST_F(PairsTest, RunsAnOrderWithoutJobsThroughASession) {
  ASSERT_EQ(run(Order{4, 2, {}}), std::nullopt);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(fake_.supportQueries, 1);
  EXPECT_EQ(fake_.sessionsStarted, 1);
  EXPECT_EQ(fake_.sessionsEnded, 1);
  EXPECT_TRUE(fake_.requests.empty());
}

// Without phases the frame sink is never called, so runJob opens the file only after the request
// and finishes it empty. The old content must still go.
TEST_F(PairsTest, WritesAnEmptyFileForAJobWithoutPhases) {
  std::ofstream(file("out.raw")) << "old";
  ASSERT_EQ(run(Order{4, 2, {job({}, "out.raw")}}), std::nullopt);
  EXPECT_EQ(printed(), "done 0\n");
  EXPECT_EQ(fs::file_size(file("out.raw")), 0u);
  ASSERT_EQ(fake_.requests.size(), 1u);
  EXPECT_TRUE(fake_.requests[0].empty());
}

// White blended with white stays white at any phase, so the sample is 65535 although the phase is
// 0.5.
TEST_F(PairsTest, TakesBothFramesFromOneFile) {
  const Order order{4, 2, {Job{file("white.png"), file("white.png"), {0.5}, file("out.raw")}}};
  ASSERT_EQ(run(order), std::nullopt);
  EXPECT_EQ(sample(contents(file("out.raw")), 4, 2, 0, 3, 1, 0), 65535);
}

// The first job writes two frames, 128 bytes, and the second one, 64. The size of 64 shows that no
// tail of the longer file remains.
TEST_F(PairsTest, LeavesTheLaterJobsFramesInASharedOutput) {
  ASSERT_EQ(run(Order{4, 2, {job({0.25, 0.5}, "out.raw"), job({0.75}, "out.raw")}}), std::nullopt);
  const auto bytes = contents(file("out.raw"));
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(sample(bytes, 4, 2, 0, 0, 0, 0), blendSample(0.75f));
}

// Images are not scaled: a smaller one sits at the bottom-left with transparent black around
// it, a larger one gives its bottom-left region.
TEST_F(PairsTest, PlacesImagesOfOtherSizesAtTheBottomLeft) {
  writeSolid(file("small.png"), 2, 1, 255);
  writeSolid(file("large.png"), 9, 7, 255);
  const Order order{4,
                    2,
                    {Job{file("small.png"), file("small.png"), {0}, file("small.raw")},
                     Job{file("large.png"), file("large.png"), {0}, file("large.raw")}}};
  ASSERT_EQ(run(order), std::nullopt);
  const auto small = contents(file("small.raw"));
  for (int row = 0; row < 2; ++row) {
    for (int x = 0; x < 4; ++x) {
      // Rows in the file run from the top down, so the bottom row is row 1. The 2 x 1 picture
      // covers only (0, 1) and (1, 1).
      const bool inside = row == 1 && x < 2;
      EXPECT_EQ(sample(small, 4, 2, 0, x, row, 0), inside ? 65535 : 0) << x << "," << row;
      EXPECT_EQ(sample(small, 4, 2, 0, x, row, 3), inside ? 65535 : 0) << x << "," << row;
    }
  }
  const auto large = contents(file("large.raw"));
  // Pixel (3, 0) is the top right corner, farthest from the bottom-left anchor, so the large
  // picture must reach all the way there.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(sample(large, 4, 2, 0, 3, 0, k), 65535);
}

// Both pictures are loaded before the request and before the output is opened, so an unreadable
// second one leaves no file and no further request.
TEST_F(PairsTest, FailsOnTheImageThatCannotBeRead) {
  const Order order{
      4, 2, {job({0.5}, "0.raw"), Job{file("black.png"), "missing/b.png", {0.5}, file("1.raw")}}};
  EXPECT_EQ(run(order), Failure(1, "Bild nicht lesbar: missing/b.png"));
  EXPECT_EQ(printed(), "done 0\n");
  EXPECT_FALSE(fs::exists(file("1.raw")));
  EXPECT_EQ(fake_.requests.size(), 1u);
}

// A request that fails after some of its frames went into the file leaves the old file whole.
TEST_F(PairsTest, AJobFailingPartWayKeepsTheOldFile) {
  std::ofstream(file("kept.raw")) << "old";
  fake_.requestError = "Kein Speicher.";
  // Fails the request only after frames have been handed on, so the output file is already open
  // and partly written.
  fake_.requestErrorAfter = 2;
  EXPECT_EQ(run(Order{4, 2, {job({0.25, 0.5, 0.75}, "kept.raw")}}),
            Failure(1, "Interpolation fehlgeschlagen bei Auftrag 0: Kein Speicher."));
  EXPECT_EQ(contents(file("kept.raw")), "old");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file(""))) names.push_back(entry.path().filename());
  // Directory order is unspecified, so the names are sorted before comparing. The full list would
  // also reveal a leftover temporary.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"black.png", "kept.raw", "stdout", "white.png"}));
}

TEST_F(PairsTest, FailsWhenTheOutputCannotBeWritten) {
  std::ofstream(file("kept.raw")) << "old";
  fs::create_directory(file("folder"));
  const std::string missing = file("missing/out.raw");
  EXPECT_EQ(
      run(Order{4, 2, {job({0.5}, "kept.raw"), Job{file("black.png"), file("white.png"), {0.5}, missing}}}),
      Failure(1, "Bild nicht geschrieben: " + missing));
  EXPECT_EQ(printed(), "done 0\n");
  EXPECT_EQ(run(Order{4, 2, {job({0.5}, "folder")}}),
            Failure(1, "Bild nicht geschrieben: " + file("folder")));
  // This is still the line of the first run; the second run, whose output is a folder, adds none.
  EXPECT_EQ(printed(), "done 0\n");
  EXPECT_TRUE(fs::is_directory(file("folder")));
}

}  // namespace
}  // namespace vantera
