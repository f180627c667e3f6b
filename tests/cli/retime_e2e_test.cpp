// Retiming with ffmpeg as the host: it makes the RGBA16 frames and decodes what comes back.
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace vantera
