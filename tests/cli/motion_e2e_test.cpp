// --motion through the built tool with real pipes: camera shake made by ffmpeg, lines that arrive
// while the input is still open, and small or flat frames.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/tool_testonly.h"

// Runs the built tool in its --motion mode on raw BGRA frames and checks the text it prints, one
// line for each pair of neighbouring frames. The frames come from an ffmpeg pipe or file, or are
// computed in the test. Most output goes through parseLines, which checks every line's exact
// format before its numbers are compared. The test that needs the input held open starts the
// process itself through startMotion, which is why it needs the environment declared here.
extern char** environ;

namespace vantera {
namespace {

// One printed line, with the fields in printed order after the leading "m". Index counts pairs
// from 1.
struct Line {
  long index = 0;
  double mean = 0, medianX = 0, medianY = 0, right = 0, down = 0;
};

// A decimal with an optional minus sign and exactly `decimals` digits after the point (none: an
// integer).
bool isDecimal(const std::string& token, std::size_t decimals) {
  // Digits are needed before the point, so "-" and ".5" both fail. For "-3.0000" with four
  // decimals, k starts at 1, the point is at 2 and 7 - 2 - 1 = 4 passes.
  std::size_t k = token.starts_with('-') ? 1 : 0;
  const std::size_t point = token.find('.');
  const std::size_t whole = point == std::string::npos ? token.size() : point;
  if (whole <= k) return false;
  for (; k < whole; ++k) {
    if (token[k] < '0' || token[k] > '9') return false;
  }
  if (decimals == 0) return point == std::string::npos;
  if (point == std::string::npos || token.size() - point - 1 != decimals) return false;
  for (k = point + 1; k < token.size(); ++k) {
    if (token[k] < '0' || token[k] > '9') return false;
  }
  return true;
}

bool hasLineShape(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> tokens;
  for (std::string token; stream >> token;) tokens.push_back(token);
  const std::size_t decimals[] = {0, 4, 4, 4, 1, 1};
  // Extraction with >> swallows runs of blanks, so doubled spaces have to be looked for in the
  // text itself. The count is tested first because an empty line has no tokens[0].
  if (tokens.size() != 7 || tokens[0] != "m" || text.find("  ") != std::string::npos) return false;
  for (std::size_t k = 0; k < 6; ++k) {
    if (!isDecimal(tokens[k + 1], decimals[k])) return false;
  }
  return true;
}

std::vector<Line> parseLines(const std::string& out) {
  std::vector<Line> lines;
  std::istringstream stream(out);
  for (std::string text; std::getline(stream, text);) {
    // A badly shaped line fails the test but is still stored, with zeros where sscanf stopped, so
    // line counts stay meaningful.
    EXPECT_TRUE(hasLineShape(text)) << text;
    Line line;
    std::sscanf(text.c_str(), "m %ld %lf %lf %lf %lf %lf", &line.index, &line.mean, &line.medianX,
                &line.medianY, &line.right, &line.down);
    lines.push_back(line);
  }
  return lines;
}

bool haveFfmpeg() { return runShell("command -v ffmpeg > /dev/null 2>&1") == 0; }

TEST(MotionEndToEnd, CameraPanFromFfmpegReadsAsContentMotion) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::string dir = makeTempDirectory();
  // One still picture of smooth random texture; a 256x192 window moving 3 px right and 2 px up
  // per frame, so the content moves 3 px left and 2 px down.
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -f lavfi -i color=gray:size=400x300:rate=25 "
      "-vf \"noise=alls=100:allf=u,gblur=sigma=1.5,format=bgra,select=eq(n\\,0),loop=loop=5:size=1,"
      "crop=256:192:x='40+3*n':y='60-2*n'\" "
      "-frames:v 6 -f rawvideo -pix_fmt bgra - | '" VANTERA_TOOL "' --motion 256 192 > '" +
      dir + "/out' 2> '" + dir + "/err'";
  ASSERT_EQ(runShell(command), 0);
  EXPECT_EQ(readFile(dir + "/err"), "");
  const auto lines = parseLines(readFile(dir + "/out"));
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k].index, long(k + 1));
    EXPECT_NEAR(lines[k].right, -3.0, 0.11);
    EXPECT_NEAR(lines[k].down, 2.0, 0.11);
    EXPECT_NEAR(lines[k].medianX, -3.0, 0.1);
    EXPECT_NEAR(lines[k].medianY, 2.0, 0.1);
    // A shift of (-3, 2) is about 3.61 px long, which leaves room above this bound.
    EXPECT_GT(lines[k].mean, 3.0);
  }
}

TEST(MotionEndToEnd, LinesAreTheSameBytesOnOneCoreAndOnAll) {
  if (!haveFfmpeg() || runShell("command -v taskset > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ffmpeg or taskset not installed";
  }
  const std::string dir = makeTempDirectory();
  ASSERT_EQ(runShell("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=25 "
                     "-vf \"crop=960:540:x='20+3*n':y='30-2*n'\" -frames:v 5 -f rawvideo -pix_fmt bgra '" +
                     dir + "/frames'"),
            0);
  // The string ends inside an open quote; each use below appends its output path and the closing
  // quote.
  const std::string tool = std::string("'") + VANTERA_TOOL + "' --motion 960 540 < '" + dir + "/frames' > '";
  ASSERT_EQ(runShell("taskset -c 0 " + tool + dir + "/one'"), 0);
  ASSERT_EQ(runShell(tool + dir + "/all'"), 0);
  const std::string one = readFile(dir + "/one");
  // Five frames give four pairs. Without this check, two empty outputs would compare as equal.
  EXPECT_EQ(parseLines(one).size(), 4u);
  EXPECT_EQ(one, readFile(dir + "/all"));
}

// Starts the tool with pipes on standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child startMotion(const std::string& width, const std::string& height) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep the write end of its own input, or it would never see end of file
  // after the parent closes its end.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string tool = VANTERA_TOOL, mode = "--motion", w = width, h = height;
  char* argv[] = {tool.data(), mode.data(), w.data(), h.data(), nullptr};
  Child child;
  // posix_spawn returns the error number itself, with 0 for success.
  EXPECT_EQ(posix_spawn(&child.pid, tool.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

TEST(MotionEndToEnd, EachLineArrivesWhileTheInputIsStillOpen) {
  Child child = startMotion("64", "48");
  std::string frames;
  for (int f = 0; f < 2; ++f) {
    for (int j = 0; j < 64 * 48; ++j) {
      const auto v = char((j * 37 + (j / 64) * 11 + f * 3) & 0xFF);
      frames += {v, v, v, char(255)};
    }
  }
  // Two frames are 2 * 64 * 48 * 4 = 24576 bytes, which fit a default Linux pipe, so this write
  // need not wait for the tool to read.
  ASSERT_EQ(write(child.in, frames.data(), frames.size()), ssize_t(frames.size()));
  // The line of pair 1 must come before the input ends.
  pollfd ready{child.out, POLLIN, 0};
  // A timeout gives 0. A tool that exits early also gives 1, through hang-up, and the empty read
  // below then fails the test.
  ASSERT_EQ(poll(&ready, 1, 60000), 1);
  char text[256];
  const ssize_t got = read(child.out, text, sizeof text);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(text, 4), "m 1 ");
  // One read must return a whole line, so the tool has to write it in one go.
  EXPECT_EQ(text[got - 1], '\n');
  // Closing the input must come before waitpid; a tool still waiting for frames would otherwise
  // block both sides.
  close(child.in);
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(child.out);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct FrameCase {
  const char* name;
  int width;
  int height;
  bool noise;
  int frames;
};

class MotionFrames : public testing::TestWithParam<FrameCase> {};

TEST_P(MotionFrames, EndCleanlyWithOneLinePerPair) {
  const auto& c = GetParam();
  std::string input;
  unsigned seed = 1;
  for (int j = 0; j < c.width * c.height * c.frames; ++j) {
    // Unsigned arithmetic wraps, so the fixed seed gives the same noise on every run. The first
    // step yields 1103527590, whose top byte is 65 and next byte 198. The seed runs on across
    // frames, so each gets different noise.
    seed = seed * 1103515245u + 12345u;
    const char v = c.noise ? char(seed >> 24) : char(120);
    input += {v, char(c.noise ? char(seed >> 16) : v), v, char(255)};
  }
  const ToolRun run = runTool({"--motion", std::to_string(c.width), std::to_string(c.height)}, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const auto lines = parseLines(run.out);
  ASSERT_EQ(lines.size(), std::size_t(c.frames - 1));
  // Independent noise has no true motion to compare with, so those cases check only status, line
  // count and line shape.
  if (!c.noise) {
    // Flat frames: no motion, no registration, so the translation prints as -0.0 and 0.0.
    for (std::size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].index, long(k + 1));
      EXPECT_LT(lines[k].mean, 0.01);
    }
    // Searched in the text because a parsed -0.0 compares equal to 0.0 and would hide the sign.
    EXPECT_NE(run.out.find(" -0.0 0.0\n"), std::string::npos) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, MotionFrames,
    testing::Values(FrameCase{"OneByOne", 1, 1, false, 3}, FrameCase{"TwoByTwo", 2, 2, true, 3},
                    FrameCase{"FlatSmall", 40, 30, false, 3}, FrameCase{"FlatLarge", 200, 120, false, 3},
                    FrameCase{"Noise", 160, 96, true, 4}, FrameCase{"NoiseStrip", 300, 9, true, 3}),
    [](const testing::TestParamInfo<FrameCase>& param) { return param.param.name; });

}  // namespace
}  // namespace vantera
