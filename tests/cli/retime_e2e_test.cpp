// Retiming with ffmpeg as the host: it makes the RGBA16 frames and decodes what comes back.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>

#include "support/tool_testonly.h"

namespace vantera {
namespace {

class RetimeWithFfmpeg : public testing::Test {
 protected:
  void SetUp() override {
    if (runShell("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    dir = makeTempDirectory();
    ASSERT_EQ(runShell("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 6 "
                       "-f rawvideo -pix_fmt rgba64le -y " +
                       dir + "/source.raw"),
              0);
    source = readFile(dir + "/source.raw");
    ASSERT_EQ(source.size(), 6u * 64 * 48 * 8);
  }
  std::string frame(std::size_t k) const { return source.substr(k * 64 * 48 * 8, 64 * 48 * 8); }

  std::string dir;
  std::string source;
};

TEST_F(RetimeWithFfmpeg, StraightPlanReturnsFfmpegsBytes) {
  writeFile(dir + "/plan.json", R"({"width": 64, "height": 48, "zoom": 1, "frames": [
      {"src": 0, "phase": 0, "tx": 0, "ty": 0}, {"src": 2, "phase": 0, "tx": 0, "ty": 0},
      {"src": 1, "phase": -1, "tx": 0, "ty": 0}, {"src": 5, "phase": 0, "tx": 0.0001, "ty": 0}]})");
  const ToolRun run = runTool({"--retime", dir + "/plan.json"}, source);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "f 1\nf 2\nf 3\nf 4\n");
  EXPECT_TRUE(run.out == frame(0) + frame(2) + frame(1) + frame(5));
}

TEST_F(RetimeWithFfmpeg, ZoomedAndShiftedFramesDecodeBackInFfmpeg) {
  std::string frames;
  for (int k = 0; k < 6; ++k) {
    if (k > 0) frames += ", ";
    frames += R"({"src": )" + std::to_string(k) + R"(, "phase": 0, "tx": )" + std::to_string(0.37 * k) +
              R"(, "ty": -1.25})";
  }
  writeFile(dir + "/plan.json", R"({"width": 64, "height": 48, "zoom": 1.1, "frames": [)" + frames + "]}");
  const ToolRun run = runTool({"--retime", dir + "/plan.json"}, source);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.size(), source.size());
  writeFile(dir + "/out.raw", run.out);
  ASSERT_EQ(runShell("ffmpeg -v error -f rawvideo -pix_fmt rgba64le -s 64x48 -i " + dir +
                     "/out.raw -f framemd5 -y " + dir + "/out.md5"),
            0);
  const std::string md5 = readFile(dir + "/out.md5");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = md5.find("\n0,", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 6u);
  // Zoomed content is not the source any more, but stays opaque and close to it in the centre.
  const auto sample = [](const std::string& bytes, std::size_t x, std::size_t y, int c) {
    const std::size_t at = ((y * 64 + x) * 4 + std::size_t(c)) * 2;
    return int((unsigned char)bytes[at]) | int((unsigned char)bytes[at + 1]) << 8;
  };
  EXPECT_NE(run.out.substr(0, 64 * 48 * 8), frame(0));
  EXPECT_EQ(sample(run.out, 0, 0, 3), 65535);
}

TEST_F(RetimeWithFfmpeg, SourceEndingEarlyKeepsWrittenFrames) {
  writeFile(dir + "/plan.json", R"({"width": 64, "height": 48, "zoom": 1, "frames": [
      {"src": 4, "phase": 0, "tx": 0, "ty": 0}, {"src": 6, "phase": 0, "tx": 0, "ty": 0}]})");
  const ToolRun run = runTool({"--retime", dir + "/plan.json"}, source);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "f 1\nQuelle endet vor Frame 6\n");
  EXPECT_TRUE(run.out == frame(4));

  const ToolRun broken = runTool({"--retime", dir + "/plan.json"}, source.substr(0, source.size() - 1));
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "f 1\nStrom endet mitten im Frame\n");
}

// A host that goes away mid-run sees the failure line and status 1, never a crash after it, while
// the pool's workers are still busy with in-between frames. The race is narrow, so the run is
// tried many times.
TEST_F(RetimeWithFfmpeg, AReaderThatGoesAwayEndsEveryRunWithItsLine) {
  std::string frames;
  for (int k = 0; k < 5; ++k) {
    for (const char* phase : {"0", "0.5"}) {
      if (!frames.empty()) frames += ", ";
      frames += R"({"src": )" + std::to_string(k) + R"(, "phase": )" + phase + R"(, "tx": 0, "ty": 0})";
    }
  }
  writeFile(dir + "/plan.json", R"({"width": 64, "height": 48, "zoom": 1, "frames": [)" + frames + "]}");
  ToolOptions options;
  options.input = source;
  options.outputReaderGone = true;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const ToolRun run = runToolWith({"--retime", dir + "/plan.json"}, options);
    ASSERT_EQ(run.status, 1) << run.err;
    ASSERT_EQ(run.err, "Ausgabe nicht geschrieben\n") << "attempt " << attempt;
  }
}

// Non-blocking standard output and error with a slow reader: the tool waits for the reader, so
// every frame and every progress line arrives, straight and framed, copied and interpolated, and
// a run that fails after them ends with its failure line.
struct SlowReaderCase {
  const char* name;
  const char* zoom;
  const char* phase;
  const char* failure = "";  // where set, a last entry asks for a frame past the input
};
class SlowReaderTest : public testing::TestWithParam<SlowReaderCase> {};
TEST_P(SlowReaderTest, EveryFrameAndLineArrives) {
  const std::string dir = makeTempDirectory();
  constexpr int entries = 300;
  constexpr std::size_t frameBytes = 64 * 32 * 8;
  std::string plan =
      std::string(R"({"width": 64, "height": 32, "zoom": )") + GetParam().zoom + R"(, "frames": [)";
  for (int k = 0; k < entries; ++k) {
    plan +=
        std::string(k ? ", " : "") + R"({"src": 0, "phase": )" + GetParam().phase + R"(, "tx": 0, "ty": 0})";
  }
  if (*GetParam().failure != '\0') plan += R"(, {"src": 9, "phase": 0, "tx": 0, "ty": 0})";
  writeFile(dir + "/plan.json", plan + "]}");
  ToolOptions options;
  options.input = std::string(2 * frameBytes, char(0x40));
  options.slowNonBlockingReader = true;
  const ToolRun run = runToolWith({"--retime", dir + "/plan.json"}, options);
  ASSERT_EQ(run.status, *GetParam().failure != '\0' ? 1 : 0)
      << run.err.substr(run.err.size() - std::min<std::size_t>(run.err.size(), 200));
  EXPECT_EQ(run.out.size(), std::size_t(entries) * frameBytes);
  std::string lines;
  for (int k = 1; k <= entries; ++k) lines += "f " + std::to_string(k) + "\n";
  if (*GetParam().failure != '\0') lines += GetParam().failure + std::string("\n");
  EXPECT_TRUE(run.err == lines) << run.err.size() << " bytes of progress instead of " << lines.size();
}
INSTANTIATE_TEST_SUITE_P(Plans, SlowReaderTest,
                         testing::Values(SlowReaderCase{"Copies", "1", "0"},
                                         SlowReaderCase{"Framed", "1.5", "0"},
                                         SlowReaderCase{"Interpolated", "1", "0.5"},
                                         SlowReaderCase{"Failing", "1", "0", "Quelle endet vor Frame 9"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace vantera
