// The host's workflows end to end, with ffmpeg decoding the video, encoding the result and
// ffprobe counting the frames.
#include <gtest/gtest.h>
#include <cmath>
#include <string>

#include "support/tool_testonly.h"

namespace vantera {
namespace {

class Workflow : public testing::Test {
 protected:
  void SetUp() override {
    if (runShell("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "ffmpeg is not installed";
    }
    dir = makeTempDirectory();
    // A short encoded clip, as the host would start from.
    ASSERT_EQ(runShell("ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=24 -frames:v 24 "
                       "-c:v ffv1 -y " +
                       dir + "/clip.mkv"),
              0);
  }
  int countFrames(const std::string& file) const {
    const std::string counted = dir + "/count.txt";
    runShell(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 " +
        file + " > " + counted);
    // atoi gives 0 for empty text, so a failed probe shows up as a wrong count in the caller's
    // check.
    return std::atoi(readFile(counted).c_str());
  }
  std::string dir;
};

TEST_F(Workflow, RetimesTwentyFourToSixtyWithZoomAndDrift) {
  if (runTool({"--check"}).status != 0) GTEST_SKIP() << "frame interpolation is not available";
  std::string frames;
  // Output 57 lies at 57 * 0.4 = 22.8, between source frames 22 and 23; output 58 would lie at
  // 23.2, past the last of the 24 frames.
  constexpr int outputs = 58;  // the last one still has a next source frame
  for (int j = 0; j < outputs; ++j) {
    const double position = j * 24.0 / 60.0;
    const double src = std::floor(position);
    // Output 4 lies at 1.6, so its entry has src 1 and phase 0.6.
    frames += std::string(j ? ", " : "") + R"({"src": )" + std::to_string(int(src)) + R"(, "phase": )" +
              std::to_string(position - src) + R"(, "tx": )" + std::to_string(0.1 * j) + R"(, "ty": )" +
              std::to_string(-0.05 * j) + "}";
  }
  // The zoom leaves 80 - 80 / 1.08 = 5.93 px at the sides and 3.33 px above and below, enough for
  // the largest drift of 5.7 and 2.85 px.
  writeFile(dir + "/plan.json", R"({"width": 160, "height": 90, "zoom": 1.08, "frames": [)" + frames + "]}");
  ASSERT_EQ(runShell("ffmpeg -v error -i " + dir +
                     "/clip.mkv -f rawvideo -pix_fmt rgba64le - | " VANTERA_TOOL " --retime " + dir +
                     "/plan.json 2> " + dir +
                     "/progress.txt | ffmpeg -v error -f rawvideo "
                     "-pix_fmt rgba64le -s 160x90 -r 60 -i - -c:v ffv1 -y " +
                     dir + "/out.mkv"),
            0)
      << readFile(dir + "/progress.txt");
  // The shell reports just the last command of the pipeline, so this count and the progress line
  // below also catch a tool that failed or stopped early.
  EXPECT_EQ(countFrames(dir + "/out.mkv"), outputs);
  EXPECT_NE(readFile(dir + "/progress.txt").find("f 58\n"), std::string::npos);
}

TEST_F(Workflow, MeasuresMotionOfDecodedFrames) {
  const std::string lines = dir + "/lines.txt";
  ASSERT_EQ(runShell("ffmpeg -v error -i " + dir +
                     "/clip.mkv -f rawvideo -pix_fmt bgra - | " VANTERA_TOOL " --motion 160 90 > " + lines),
            0);
  const std::string text = readFile(lines);
  int count = 0;
  // After a match the search jumps to the next newline, so a line counts once at most.
  for (std::size_t at = 0; (at = text.find("m ", at)) != std::string::npos; at = text.find('\n', at)) ++count;
  // Motion is measured between neighbouring frames, so 24 frames give 23 lines, the first of them
  // for frame 1.
  EXPECT_EQ(count, 23);
  EXPECT_EQ(text.rfind("m 1 ", 0), 0u);
}

TEST(Terminal, HelpToAReaderThatHasGoneIsAFailedWrite) {
  ToolOptions options;
  options.outputReaderGone = true;
  const ToolRun run = runToolWith({"--help"}, options);
  // Status 1 shows that the tool noticed the failed write; death by SIGPIPE would be reported as
  // 128 + 13 = 141.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Ausgabe nicht geschrieben\n");
}

TEST(Terminal, EveryOptionIsDocumentedInTheReadmeAndTheManualPage) {
  const std::string readme = readFile(VANTERA_SOURCE_DIR "/README.md");
  const std::string manual = readFile(VANTERA_SOURCE_DIR "/doc/vantera-interp.1");
  for (const std::string option : {"retime", "motion", "check", "help", "version"}) {
    EXPECT_NE(readme.find("--" + option), std::string::npos) << option;
    // Manual pages write a literal hyphen as `\-`, so the search text needs the escaped form.
    EXPECT_NE(manual.find("\\-\\-" + option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace vantera
