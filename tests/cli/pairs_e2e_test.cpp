// Pair jobs through the built tool, with ffmpeg as the host: it makes the images and decodes the
// frames that come back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/tool_testonly.h"

namespace vantera {
namespace {

constexpr std::size_t frameBytes = std::size_t(64) * 48 * 8;

bool interpolationAvailable() { return runTool({"--check"}).out == "ok\n"; }

std::string order(const std::string& a, const std::string& b, const std::string& phases,
                  const std::string& out) {
  return R"({"width": 64, "height": 48, "jobs": [{"a": ")" + a + R"(", "b": ")" + b + R"(", "phases": [)" +
         phases + R"(], "out": ")" + out + R"("}]})";
}

TEST(PairsCommandLine, NamesTheUsageWhenTheOrderCannotBeRead) {
  const std::string dir = makeTempDirectory();
  for (const std::string& path : {dir + "/missing.json", dir}) {
    const ToolRun run = runTool({path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Aufruf: vantera-interp <auftrag.json>\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(PairsCommandLine, RejectsAMalformedOrderBeforeAskingForInterpolation) {
  const std::string dir = makeTempDirectory();
  for (const std::string& text : {std::string("not json"), std::string(R"({"width": 2, "height": 2})"),
                                  std::string(R"({"width": 2, "height": 2, "jobs": [{"a": "x", "b": "y",
                                     "phases": [0.5]}]})")}) {
    writeFile(dir + "/order.json", text);
    const ToolRun run = runTool({dir + "/order.json"});
    EXPECT_EQ(run.status, 1) << text;
    EXPECT_EQ(run.err, "Auftrag nicht lesbar\n") << text;
    EXPECT_EQ(run.out, "");
  }
}

// In sanitizer builds, keeps the tool's leak checker quiet about a block that is not the
// tool's: a worker thread still starting when the tool fails at once leaves the block that the
// sanitizer's own stack query took. Other builds ignore the variable.
class LibraryLeaksAllowed {
 public:
  explicit LibraryLeaksAllowed(const std::string& dir) {
    writeFile(dir + "/leaks.supp", "leak:__pthread_getattr_np\n");
    const char* previous = std::getenv("LSAN_OPTIONS");
    if (previous != nullptr) previous_ = previous;
    ::setenv("LSAN_OPTIONS",
             ("suppressions=" + dir + "/leaks.supp:fast_unwind_on_malloc=0:print_suppressions=0").c_str(), 1);
  }
  ~LibraryLeaksAllowed() {
    if (previous_)
      ::setenv("LSAN_OPTIONS", previous_->c_str(), 1);
    else
      ::unsetenv("LSAN_OPTIONS");
  }
  LibraryLeaksAllowed(const LibraryLeaksAllowed&) = delete;
  LibraryLeaksAllowed& operator=(const LibraryLeaksAllowed&) = delete;

 private:
  std::optional<std::string> previous_;
};

class PairsWithFfmpeg : public testing::Test {
 protected:
  void SetUp() override {
    if (!interpolationAvailable()) GTEST_SKIP() << "frame interpolation is not available on this build";
    if (runShell("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    dir = makeTempDirectory();
    allowed.emplace(dir);
    // Two neighbouring frames of a moving test picture.
    ASSERT_EQ(runShell("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 2 -y " + dir +
                       "/frame%d.png"),
              0);
    a = dir + "/frame1.png";
    b = dir + "/frame2.png";
  }

  // The image's 8-bit RGBA samples as ffmpeg decodes them.
  std::string decoded(const std::string& path) const {
    const std::string raw = path + ".rgba";
    EXPECT_EQ(runShell("ffmpeg -v error -i " + path + " -f rawvideo -pix_fmt rgba -y " + raw), 0);
    return readFile(raw);
  }

  // The largest difference between an RGBA16 frame and 8-bit samples widened to 16 bits.
  static int largestDifference(const std::string& frame, const std::string& samples) {
    EXPECT_EQ(frame.size(), 2 * samples.size());
    int largest = 0;
    for (std::size_t i = 0; i < samples.size() && 2 * i + 1 < frame.size(); ++i) {
      const int p = int((unsigned char)frame[2 * i]) | int((unsigned char)frame[2 * i + 1]) << 8;
      largest = std::max(largest, std::abs(p - 257 * int((unsigned char)samples[i])));
    }
    return largest;
  }

  std::string dir;
  std::optional<LibraryLeaksAllowed> allowed;
  std::string a;
  std::string b;
};

TEST_F(PairsWithFfmpeg, WritesFramesThatFfmpegReadsBack) {
  writeFile(dir + "/order.json", order(a, b, "0, 0.5, 1, 0.25", dir + "/out.raw"));
  const ToolRun run = runTool({dir + "/order.json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done 0\n");
  EXPECT_EQ(run.err, "");
  const std::string out = readFile(dir + "/out.raw");
  ASSERT_EQ(out.size(), 4 * frameBytes);

  ASSERT_EQ(runShell("ffmpeg -v error -f rawvideo -pix_fmt rgba64le -s 64x48 -i " + dir +
                     "/out.raw -f framemd5 -y " + dir + "/out.md5"),
            0);
  const std::string md5 = readFile(dir + "/out.md5");
  std::size_t frames = 0;
  for (std::size_t at = 0; (at = md5.find("\n0,", at)) != std::string::npos; ++at) ++frames;
  EXPECT_EQ(frames, 4u);

  // Phase 0 is image a and phase 1 image b, through linear light and back: within a quarter of
  // an 8-bit step.
  EXPECT_LE(largestDifference(out.substr(0, frameBytes), decoded(a)), 64);
  EXPECT_LE(largestDifference(out.substr(2 * frameBytes, frameBytes), decoded(b)), 64);
}

TEST_F(PairsWithFfmpeg, TakesRelativePathsFromTheWorkingDirectory) {
  writeFile(dir + "/order.json", order("frame1.png", "frame2.png", "0.5", "out.raw"));
  const ToolRun run = runTool({"order.json"}, "", dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir + "/out.raw").size(), frameBytes);
}

TEST_F(PairsWithFfmpeg, ReportsAnImageThatCannotBeReadWithItsPathAlone) {
  const std::string png = readFile(a);
  writeFile(dir + "/cut.png", png.substr(0, png.size() / 2));
  for (const std::string& path : {dir + "/cut.png", dir, std::string("/dev/zero"), dir + "/missing.png"}) {
    writeFile(dir + "/order.json", order(a, path, "0.5", dir + "/out.raw"));
    const ToolRun run = runTool({dir + "/order.json"});
    EXPECT_EQ(run.status, 1) << path;
    EXPECT_EQ(run.err, "Bild nicht lesbar: " + path + "\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(PairsWithFfmpeg, ReportsAnOutputThatCannotBeWrittenAndKeepsTheOldFile) {
  writeFile(dir + "/kept.raw", "old");
  for (const std::string& out : {dir + "/missing/out.raw", dir, std::string("/dev/full")}) {
    writeFile(dir + "/order.json", order(a, b, "0.5", out));
    const ToolRun run = runTool({dir + "/order.json"});
    EXPECT_EQ(run.status, 1) << out;
    EXPECT_EQ(run.err, "Bild nicht geschrieben: " + out + "\n");
    EXPECT_EQ(run.out, "");
  }
  // A write cut short by a file size limit, as on a full device.
  writeFile(dir + "/order.json", order(a, b, "0.5", dir + "/kept.raw"));
  const int status = runShell("ulimit -f 1 && exec 2>" + dir + "/err.txt && trap '' XFSZ && exec " +
                              std::string(VANTERA_TOOL) + " " + dir + "/order.json >/dev/null");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(readFile(dir + "/err.txt"), "Bild nicht geschrieben: " + dir + "/kept.raw\n");
  EXPECT_EQ(readFile(dir + "/kept.raw"), "old");
}

// Outputs that a host names and relies on: the bytes land where `out` leads, and what is there
// keeps its kind, its permissions and its place.
TEST_F(PairsWithFfmpeg, WritesWhereTheOutputLeads) {
  // A link to a private file in another folder.
  std::filesystem::create_directory(dir + "/store");
  writeFile(dir + "/store/private.raw", "old");
  ASSERT_EQ(::chmod((dir + "/store/private.raw").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("store/private.raw", (dir + "/linked.raw").c_str()), 0);
  writeFile(dir + "/order.json", order(a, b, "0.5", dir + "/linked.raw"));
  ToolRun run = runTool({dir + "/order.json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/linked.raw"));
  EXPECT_EQ(readFile(dir + "/store/private.raw").size(), frameBytes);
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/store/private.raw").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A device that swallows everything.
  writeFile(dir + "/order.json", order(a, b, "0.5", "/dev/null"));
  run = runTool({dir + "/order.json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done 0\n");

  // The tool's own standard output: the frames, then the job's line.
  writeFile(dir + "/order.json", order(a, b, "0.5, 0.25", "/dev/stdout"));
  run = runTool({dir + "/order.json"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.size(), 2 * frameBytes + 7);
  EXPECT_EQ(run.out.substr(2 * frameBytes), "done 0\n");
  EXPECT_EQ(run.out.substr(0, frameBytes), readFile(dir + "/store/private.raw"));

  // A named pipe that the host reads.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  std::string piped;
  std::thread reader([&] { piped = readFile(dir + "/pipe"); });
  writeFile(dir + "/order.json", order(a, b, "0.5", dir + "/pipe"));
  run = runTool({dir + "/order.json"});
  reader.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(piped, readFile(dir + "/store/private.raw"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir + "/pipe"));
}

// A host that cancels the task while the tool waits to write leaves no file behind; the tool
// ends by the host's signal.
TEST_F(PairsWithFfmpeg, CancelledRunLeavesNoFile) {
  ASSERT_EQ(::mkfifo((dir + "/never-read").c_str(), 0600), 0);
  writeFile(dir + "/order.json", R"({"width": 64, "height": 48, "jobs": [
      {"a": ")" + a + R"(", "b": ")" +
                                     b + R"(", "phases": [0.5], "out": ")" + dir + R"(/first.raw"},
      {"a": ")" + a + R"(", "b": ")" +
                                     b + R"(", "phases": [0.5], "out": ")" + dir + R"(/never-read"}]})");
  const int status = runShell("cd " + dir + " && { " + std::string(VANTERA_TOOL) +
                              " order.json > done.txt 2>/dev/null & pid=$!; "
                              "until grep -q 'done 0' done.txt; do sleep 0.05; done; sleep 0.2; "
                              "kill -TERM $pid; wait $pid; }");
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_EQ(readFile(dir + "/done.txt"), "done 0\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"done.txt", "first.raw", "frame1.png", "frame2.png",
                                             "leaks.supp", "never-read", "order.json"}));
}

// A file size limit ends the run by its signal part-way through the file: the old file stays
// whole and nothing else is left, since the new content had no name yet.
TEST_F(PairsWithFfmpeg, AFileSizeLimitLeavesTheOldFileAndNoOther) {
  writeFile(dir + "/kept.raw", "old frames");
  writeFile(dir + "/order.json", order(a, b, "0.25, 0.5, 0.75", dir + "/kept.raw"));
  // 60 blocks hold one frame but not three, whether a block counts 512 bytes or 1024.
  const int status = runShell("cd " + dir + " && ulimit -f 60 && " + std::string(VANTERA_TOOL) +
                              " order.json >/dev/null 2>&1");
  EXPECT_EQ(status, 128 + SIGXFSZ);
  EXPECT_EQ(readFile(dir + "/kept.raw"), "old frames");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"frame1.png", "frame2.png", "kept.raw", "leaks.supp", "order.json"}));
}

TEST_F(PairsWithFfmpeg, RefusesAPhaseWhoseTimeCannotBeFormed) {
  writeFile(dir + "/order.json", order(a, b, "0.5, 1e300", dir + "/out.raw"));
  const ToolRun run = runTool({dir + "/order.json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Parameter für Auftrag 0 ungültig\n");
}

}  // namespace
}  // namespace vantera
