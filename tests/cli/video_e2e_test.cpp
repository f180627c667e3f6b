// scripts/retime-video end to end on small clips that ffmpeg makes from its test pattern: the
// plans it writes for frame-rate conversion, slow motion and stabilisation, the frames and audio
// of what it encodes, and its one-line failures that leave no output behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "documents/documents.h"
#include "support/tool_testonly.h"

namespace vantera {
namespace {

namespace fs = std::filesystem;

// The macro is a string literal, so the compiler joins the two into one path; the script is taken
// from the source tree whatever directory a command changes to.
const std::string retimeVideo = VANTERA_SOURCE_DIR "/scripts/retime-video";

// Compares the whole output, so a tool that prints anything else, or does not start, counts as
// unable to interpolate. Tests that need in-between frames skip on false; those that move or pass
// on whole frames run regardless.
bool interpolationAvailable() { return runTool({"--check"}).out == "ok\n"; }

// GoogleTest puts this after the suite's name, so the names within one suite must differ and hold
// just letters, digits and underscores.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// Single quotes keep the shell from expanding anything, which also lets the backslashes in a
// filter through to ffmpeg. The text must hold no single quote itself, as that would end the
// quoting early.
std::string shellQuoted(const std::string& text) { return "'" + text + "'"; }

// Runs retime-video with `args` (already quoted) and the built tool; standard error in `err`.
int runRetimeVideo(const std::string& dir, const std::string& args) {
  // Changing directory first lets `args` name clips and plans by bare file names and puts err.txt
  // next to them. `args` goes in unquoted so that the shell splits it into separate options.
  return runShell("cd " + shellQuoted(dir) + " && " + shellQuoted(retimeVideo) + " --tool " +
                  shellQuoted(VANTERA_TOOL) + " " + args + " 2> err.txt");
}

// What ffprobe says of a file's first stream of `kind` (v or a): its value of `entry`.
std::string probeEntry(const std::string& dir, const std::string& file, const std::string& kind,
                       const std::string& entry) {
  // nb_read_frames has a value only with -count_frames, which makes ffprobe go through the whole
  // stream rather than trust the container's header.
  if (runShell("cd " + shellQuoted(dir) + " && ffprobe -v error -count_frames -select_streams " + kind +
               ":0 -show_entries stream=" + entry + " -of csv=p=0 " + shellQuoted(file) + " > probe.txt") !=
      0) {
    // A failed probe gives the same empty text as a file without such a stream; the audio test
    // relies on the latter.
    return "";
  }
  // The CSV line ends in a newline and can carry a trailing comma, which would spoil the exact
  // comparisons in the tests.
  std::string text = readFile(dir + "/probe.txt");
  while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
  return text;
}

class VideoRun : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can count on all three
    // programs and on `dir`.
    if (runShell("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1 && "
                 "command -v python3 >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "ffmpeg, ffprobe or python3 is not installed";
    }
    dir = makeTempDirectory();
  }

  // A clip of ffmpeg's test pattern, lossless (FFV1 in Matroska) so that decoding it gives the
  // same frames every time, with a tone when `audio`.
  void makeClip(const std::string& name, int w, int h, const std::string& rate, int frames,
                bool audio = false, const std::string& filter = "",
                const std::string& pixelFormat = "yuv420p") {
    // Returns void because ASSERT_EQ leaves the function with a bare return. The pattern source is
    // endless, so `frames` alone sets the clip's length.
    std::string command = "cd " + shellQuoted(dir) +
                          " && ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=" + rate;
    // The tone lasts one second whatever `rate` and `frames` are, so pictures and sound end
    // together only when frames / rate is 1.
    if (audio) command += " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1";
    if (!filter.empty()) command += " -vf " + shellQuoted(filter);
    command += " -frames:v " + std::to_string(frames) + " -c:v ffv1 -pix_fmt " + pixelFormat;
    // The sound is a second input, so the maps name the stream to take from each.
    if (audio) command += " -c:a pcm_s16le -map 0:v -map 1:a";
    ASSERT_EQ(runShell(command + " " + shellQuoted(name)), 0);
  }

  // Empty when the text does not decode as a plan, so callers assert on it before they look
  // inside.
  std::optional<RetimePlan> savedPlan(const std::string& name = "plan.json") const {
    return decodePlan(readFile(dir + "/" + name));
  }

  // Read afresh at each call; the next run overwrites err.txt, so it tells of the latest run.
  std::string err() const { return readFile(dir + "/err.txt"); }

  std::string dir;
};

// ---------------------------------------------------------------------------------------------
// The plans: which source position every output frame shows.

struct RateCase {
  const char* name;
  const char* inputRate;
  const char* options;
  int sourceFrames;
  // floor((sourceFrames - 1) / step) + 1, since no output frame lies past the last source frame: 9
  // frames at step 0.8 give 8 / 0.8 + 1 = 11.
  int outputFrames;
  // Input rate / (output rate * slowdown). Without --fps the output keeps the input's rate, so
  // --slow 4 gives 30 / (30 * 4) = 0.25, and --slow 2 --fps 60 gives 30 / (60 * 2) = 0.25 too.
  double step;  // source frames per output frame
};
// GoogleTest finds this by the argument's type and prints the case's name in messages; otherwise
// it would dump the struct's bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
class VideoRateTest : public VideoRun, public testing::WithParamInterface<RateCase> {};

TEST_P(VideoRateTest, EachOutputFrameShowsItsSourcePosition) {
  const auto& c = GetParam();
  if (!interpolationAvailable()) GTEST_SKIP() << "frame interpolation is not available";
  makeClip("in.mkv", 64, 48, c.inputRate, c.sourceFrames);
  ASSERT_EQ(runRetimeVideo(dir, "in.mkv out.mp4 --save-plan plan.json " + std::string(c.options)), 0)
      << err();
  EXPECT_EQ(err(), "");  // no progress bar when standard error is no terminal

  const auto plan = savedPlan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->width, 64);
  EXPECT_EQ(plan->height, 48);
  EXPECT_EQ(plan->zoom, 1.0);
  ASSERT_EQ(plan->frames.size(), std::size_t(c.outputFrames));
  for (std::size_t i = 0; i < plan->frames.size(); ++i) {
    // Position in source frames: with step 0.8, output frame 3 lies at 2.4, which is source frame
    // 2 at phase 0.4.
    const double t = double(i) * c.step;
    // The 1e-9 keeps a product that rounding left just below a whole number from being floored to
    // the source frame before it.
    EXPECT_EQ(plan->frames[i].src, std::int64_t(std::floor(t + 1e-9))) << i;
    EXPECT_NEAR(plan->frames[i].phase, t - std::floor(t + 1e-9), 1e-9) << i;
    // Without --stabilise nothing may move, so the shifts are compared exactly, as the zoom is
    // above.
    EXPECT_EQ(plan->frames[i].tx, 0.0);
    EXPECT_EQ(plan->frames[i].ty, 0.0);
  }
  // The plan alone does not show what was encoded; counting the decoded frames catches any that
  // the encoder dropped or repeated.
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "nb_read_frames"), std::to_string(c.outputFrames));
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "pix_fmt"), "yuv420p");
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "codec_name"), "h264");
  EXPECT_FALSE(fs::exists(dir + "/in.mkv.part"));
}

// The cases cover whole and fractional steps, fewer frames as well as more, rates written as a
// fraction or a decimal, and slow motion with and without a new rate.
INSTANTIATE_TEST_SUITE_P(
    Rates, VideoRateTest,
    testing::Values(RateCase{"Doubling", "30", "--fps 60", 10, 19, 0.5},
                    RateCase{"FilmToVideo", "24", "--fps 30", 9, 11, 0.8},
                    RateCase{"DownToFewer", "30", "--fps 24", 11, 9, 1.25},
                    RateCase{"NtscFraction", "30000/1001", "--fps 60000/1001", 6, 11, 0.5},
                    RateCase{"DecimalRate", "25", "--fps 37.5", 5, 7, 2.0 / 3},
                    RateCase{"SlowFour", "30", "--slow 4", 6, 21, 0.25},
                    RateCase{"SlowByAFraction", "30", "--slow 2.5", 6, 13, 0.4},
                    RateCase{"SlowAtAnotherRate", "30", "--slow 2 --fps 60", 4, 13, 0.25}),
    caseName<RateCase>);

// Doubling the rate: every even output frame is its source frame, byte for byte, before encoding.
TEST_F(VideoRun, DoublingKeepsEverySourceFrameExactly) {
  if (!interpolationAvailable()) GTEST_SKIP() << "frame interpolation is not available";
  constexpr int frames = 8, w = 96, h = 64;
  makeClip("in.mkv", w, h, "30", frames);
  ASSERT_EQ(runRetimeVideo(dir, "in.mkv out.mp4 --fps 60 --save-plan plan.json"), 0) << err();
  // Feeds the saved plan and the decoded clip straight to the tool, because the lossy encoding in
  // out.mp4 would hide whether the frames are exact.
  ASSERT_EQ(
      runShell("cd " + shellQuoted(dir) +
               " && ffmpeg -v error -i in.mkv -f rawvideo -pix_fmt rgba64le source.raw && " +
               shellQuoted(VANTERA_TOOL) + " --retime plan.json < source.raw > retimed.raw 2> /dev/null"),
      0);
  const std::string source = readFile(dir + "/source.raw");
  const std::string retimed = readFile(dir + "/retimed.raw");
  // rgba64le has four channels of 16 bits, so 8 bytes a pixel: 96 * 64 * 8 = 49152 bytes a frame.
  const std::size_t frameBytes = std::size_t(w) * h * 8;
  ASSERT_EQ(source.size(), frames * frameBytes);
  // Eight source frames have seven gaps, so the tool writes 8 + 7 = 15 frames; nothing follows the
  // last source frame.
  ASSERT_EQ(retimed.size(), (2 * frames - 1) * frameBytes);
  for (int k = 0; k < frames; ++k) {
    EXPECT_TRUE(retimed.compare(2 * k * frameBytes, frameBytes, source, k * frameBytes, frameBytes) == 0)
        << "output frame " << 2 * k << " is not source frame " << k;
  }
  // The odd frames must differ from the source frame before them, or a tool that merely repeated
  // frames would pass. The loop stops one short because the last source frame has no in-between
  // after it.
  for (int k = 0; k + 1 < frames; ++k) {
    EXPECT_FALSE(retimed.compare((2 * k + 1) * frameBytes, frameBytes, source, k * frameBytes, frameBytes) ==
                 0)
        << "output frame " << 2 * k + 1 << " is a copy of source frame " << k;
  }
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "nb_read_frames"), std::to_string(2 * frames - 1));
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "r_frame_rate"), "60/1");
}

// ---------------------------------------------------------------------------------------------
// Stabilisation: a window of the test pattern that jumps by a known offset every frame.

// Where the window's left and top edges lie in frame n [px]: jumps of up to 6 px, on the first
// picture of the pattern held still (its later pictures have moving parts).
constexpr const char* shakeX = "20+2*mod(n*7\\,4)-3";
// ffmpeg receives the comma as `\,`; a bare one would end the crop filter in the middle of mod().
constexpr const char* shakeY = "14+2*mod(n*5\\,3)-2";
// The same formula as shakeX, to be changed together with it. Frames 0 to 3 give 17, 23, 21 and
// 19, and then the cycle repeats.
double windowX(int n) { return 20 + 2 * ((n * 7) % 4) - 3; }
// The counterpart of shakeY: 12, 16, 14, repeating every three frames, so the two directions do
// not jump in step.
double windowY(int n) { return 14 + 2 * ((n * 5) % 3) - 2; }
// The loop filter repeats the first picture without end, and crop works out its offsets anew for
// each frame n, so the window's jumps are the clip's only motion.
std::string shakenWindow() {
  return std::string("loop=loop=-1:size=1,crop=160:120:") + shakeX + ":" + shakeY;
}

struct ShakeCase {
  const char* name;
  const char* options;
  // Also bounds the zoom the plan may use. With empty options it is the limit expected of the
  // script's default.
  double budget;  // [%]
  bool removed;   // the shake fits the budget and is taken out
};
void PrintTo(const ShakeCase& c, std::ostream* os) { *os << c.name; }
class VideoStabiliseTest : public VideoRun, public testing::WithParamInterface<ShakeCase> {};

TEST_P(VideoStabiliseTest, ShiftsEveryFrameBackOntoAStillPath) {
  const auto& c = GetParam();
  constexpr int frames = 24, w = 160, h = 120;
  // A 200x150 picture holds the 160x120 window at all its offsets: the furthest edges are 23 + 160
  // = 183 and 16 + 120 = 136.
  makeClip("in.mkv", 200, 150, "30", frames, false, shakenWindow());
  ASSERT_EQ(runRetimeVideo(dir, "in.mkv out.mp4 --stabilise --save-plan plan.json " + std::string(c.options)),
            0)
      << err();
  EXPECT_EQ(err(), "");
  const auto plan = savedPlan();
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->frames.size(), std::size_t(frames));
  // A budget of b percent leaves 1 - b/100 of the picture to fill the frame: 5 allows a zoom of
  // 1.0526, 20 allows 1.25, and 0 allows none.
  EXPECT_LE(plan->zoom, 1 / (1 - c.budget / 100) + 1e-9);
  for (int n = 0; n < frames; ++n) {
    const auto& entry = plan->frames[n];
    // Stabilising alone keeps the timing: one output frame for each source frame, with nothing
    // blended.
    EXPECT_EQ(entry.src, n);
    EXPECT_EQ(entry.phase, 0.0);
    // No edge shows: output column 0 and the last one take the source from within it.
    for (const auto& [shift, extent] : {std::pair{entry.tx, double(w)}, std::pair{entry.ty, double(h)}}) {
      // An output column c reads source column (c - w/2) / zoom + w/2 - shift. With w 160 and zoom
      // 1.05, column 0 reads 3.81 - shift, so a shift above 3.81 would reach past the left edge.
      EXPECT_GE((0 - extent / 2) / plan->zoom + extent / 2 - shift, -1e-6) << n;
      // The other edge: at the same zoom column 159 reads 155.24 - shift, so a shift below -3.76
      // would reach past the right edge.
      EXPECT_LE((extent - 1 - extent / 2) / plan->zoom + extent / 2 - shift, extent - 1 + 1e-6) << n;
    }
    // The content moved left by the window's move; the shift moves it back, up to one constant.
    const double x = entry.tx - plan->frames[0].tx - (windowX(n) - windowX(0));
    // From frame 0 to 1 the window drops from 12 to 16, so ty must rise by 4 for y to be 0. Taking
    // off frame 0's values removes the constant, which the stabiliser is free to choose.
    const double y = entry.ty - plan->frames[0].ty - (windowY(n) - windowY(0));
    if (c.removed) {
      // The motion is measured from the pictures, so the shifts come close to the known jumps
      // without matching them exactly.
      EXPECT_NEAR(x, 0, 0.35) << n;
      EXPECT_NEAR(y, 0, 0.35) << n;
    } else {
      // With no budget there is no margin to hide an edge in, so the shake stays and the shifts
      // must be exactly zero.
      EXPECT_EQ(entry.tx, 0.0);
      EXPECT_EQ(entry.ty, 0.0);
    }
  }
  if (c.removed) {
    EXPECT_GT(plan->zoom, 1.0);
  } else {
    EXPECT_EQ(plan->zoom, 1.0);
  }
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "nb_read_frames"), std::to_string(frames));
  // The zoom crops into the picture, yet the output keeps the input's width.
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "width"), std::to_string(w));
}

// A budget of 5 percent leaves a margin of 4 px at the left and right and 3 px at the top and
// bottom. Around the middle of its range the shake needs 3 px and 2 px, so it fits.
INSTANTIATE_TEST_SUITE_P(Budgets, VideoStabiliseTest,
                         testing::Values(ShakeCase{"DefaultBudget", "", 5, true},
                                         ShakeCase{"WideBudget", "--crop-budget 20", 20, true},
                                         ShakeCase{"NoBudget", "--crop-budget 0", 0, false}),
                         caseName<ShakeCase>);

// Stabilised slow motion: the in-between entries take the shifts between their frames'.
TEST_F(VideoRun, StabilisedSlowMotionShiftsInBetweenFramesBetweenTheirSources) {
  if (!interpolationAvailable()) GTEST_SKIP() << "frame interpolation is not available";
  constexpr int frames = 10;
  makeClip("in.mkv", 200, 150, "30", frames, false, shakenWindow());
  // Stabilises the same clip twice: the run at normal speed gives one shift per source frame,
  // against which the slow run's entries are checked.
  ASSERT_EQ(runRetimeVideo(dir, "in.mkv stable.mp4 --stabilise --save-plan stable.json"), 0) << err();
  ASSERT_EQ(runRetimeVideo(dir, "in.mkv out.mp4 --stabilise --slow 4 --save-plan plan.json"), 0) << err();
  const auto stable = savedPlan("stable.json");
  const auto plan = savedPlan();
  ASSERT_TRUE(stable && plan);
  // In-between shifts lie between those of their neighbours, so slow motion needs no more margin
  // and the zoom must agree.
  EXPECT_EQ(plan->zoom, stable->zoom);
  ASSERT_EQ(plan->frames.size(), std::size_t(4 * (frames - 1) + 1));
  for (std::size_t i = 0; i < plan->frames.size(); ++i) {
    const auto& entry = plan->frames[i];
    const auto& a = stable->frames[entry.src];
    // The last entry shows the last source frame, which has no successor; the clamp makes `b` that
    // same frame instead of reading past the end.
    const auto& b = stable->frames[std::min<std::size_t>(entry.src + 1, frames - 1)];
    // Linear between the two neighbours: entry 6 lies at 6 / 4 = 1.5, so its shift is halfway
    // between those of source frames 1 and 2.
    EXPECT_NEAR(entry.tx, a.tx + entry.phase * (b.tx - a.tx), 1e-3) << i;
    EXPECT_NEAR(entry.ty, a.ty + entry.phase * (b.ty - a.ty), 1e-3) << i;
  }
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "nb_read_frames"), std::to_string(4 * (frames - 1) + 1));
}

// ---------------------------------------------------------------------------------------------
// Audio and odd sizes.

struct AudioCase {
  const char* name;
  const char* options;
  bool kept;
  double
      duration;  // of the sound when kept [s]: the input's one second, or stretched up to the pictures' end
};
void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }
class VideoAudioTest : public VideoRun, public testing::WithParamInterface<AudioCase> {};

TEST_P(VideoAudioTest, KeepsStretchesOrDropsTheSound) {
  const auto& c = GetParam();
  if (!interpolationAvailable()) GTEST_SKIP() << "frame interpolation is not available";
  makeClip("in.mkv", 64, 48, "30", 30, true);  // one second of pictures and of sound
  ASSERT_EQ(runRetimeVideo(dir, "in.mkv out.mp4 " + std::string(c.options)), 0) << err();
  const std::string codec = probeEntry(dir, "out.mp4", "a", "codec_name");
  if (!c.kept) {
    // probeEntry gives empty text for a missing stream; the case's duration is not looked at then.
    EXPECT_EQ(codec, "");
    return;
  }
  EXPECT_EQ(codec, "aac");
  const std::string duration = probeEntry(dir, "out.mp4", "a", "duration");
  ASSERT_FALSE(duration.empty());
  // AAC stores sound in blocks of 1024 samples, about 21 ms at 48 kHz, so the end need not fall
  // exactly on the expected time.
  EXPECT_NEAR(std::stod(duration), c.duration, 0.06);
}

// Slowed pictures end at their last source frame: --slow 2 makes 2 * 29 + 1 = 59 frames and --slow
// 5 makes 5 * 29 + 1 = 146, both played at 30 a second.
INSTANTIATE_TEST_SUITE_P(
    Sound, VideoAudioTest,
    testing::Values(AudioCase{"FrameRate", "--fps 60", true, 1},
                    AudioCase{"Stabilised", "--stabilise", true, 1},
                    AudioCase{"SlowDropsIt", "--slow 2", false, 0},
                    AudioCase{"SlowStretched", "--slow 2 --audio-stretch", true, 59 / 30.0},
                    AudioCase{"SlowStretchedFiveTimes", "--slow 5 --audio-stretch", true, 146 / 30.0}),
    caseName<AudioCase>);

TEST_F(VideoRun, OddSizesAreCroppedToEvenOnesForTheEncoder) {
  if (!interpolationAvailable()) GTEST_SKIP() << "frame interpolation is not available";
  makeClip("in.mkv", 64, 48, "25", 4, false, "scale=67:49", "yuv444p");  // the pattern itself is even
  ASSERT_EQ(runRetimeVideo(dir, "in.mkv out.mp4 --fps 50 --save-plan plan.json"), 0) << err();
  const auto plan = savedPlan();
  ASSERT_TRUE(plan);
  // The plan keeps the full odd size, as the tool works on whole frames; the odd column and row go
  // at the encoder, because yuv420p halves both sides for its colour planes.
  EXPECT_EQ(plan->width, 67);
  EXPECT_EQ(plan->height, 49);
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "width"), "66");
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "height"), "48");
  EXPECT_EQ(probeEntry(dir, "out.mp4", "v", "nb_read_frames"), "7");
}

// A clip tagged BT.709 comes back tagged so, its colours converted back with the same matrix.
TEST_F(VideoRun, ColourTagsAndColoursAreKept) {
  // Calls ffmpeg directly because makeClip sets no colour tags. The scale filter converts with the
  // BT.709 matrix, so that the pixels agree with the tags.
  ASSERT_EQ(runShell("cd " + shellQuoted(dir) +
                     " && ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 3 "
                     "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv444p -colorspace bt709 "
                     "-color_primaries bt709 -color_trc bt709 -c:v ffv1 in.mkv"),
            0);
  // A zero crop budget keeps every frame in place, and lossless 4:4:4 output adds no loss of its
  // own, so any difference comes from converting the colours there and back.
  ASSERT_EQ(runRetimeVideo(
                dir, "in.mkv out.mkv --stabilise --crop-budget 0 --ffmpeg-args '-c:v ffv1 -pix_fmt yuv444p'"),
            0)
      << err();
  EXPECT_EQ(probeEntry(dir, "out.mkv", "v", "color_space,color_primaries,color_transfer"),
            "bt709,bt709,bt709");
  ASSERT_EQ(
      runShell(
          "cd " + shellQuoted(dir) +
          " && ffmpeg -v error -i in.mkv -f rawvideo -pix_fmt yuv444p in.yuv && ffmpeg -v error -i out.mkv "
          "-f rawvideo -pix_fmt yuv444p out.yuv"),
      0);
  const std::string in = readFile(dir + "/in.yuv");
  const std::string out = readFile(dir + "/out.yuv");
  ASSERT_EQ(in.size(), out.size());
  ASSERT_FALSE(in.empty());
  int largest = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Through unsigned char first, since plain char may be signed and would turn a sample of 200
    // into -56.
    largest = std::max(
        largest, std::abs(int(static_cast<unsigned char>(in[i])) - int(static_cast<unsigned char>(out[i]))));
  }
  // Leaves room for rounding in the two conversions; a wrong matrix or range would shift the
  // strong colours of the pattern much further.
  EXPECT_LE(largest, 2) << "a colour changed on the way through";
}

TEST_F(VideoRun, EncoderOptionsComeAfterTheDefaults) {
  makeClip("in.mkv", 64, 48, "30", 5);
  // ffmpeg takes the last of repeated options, so these override the script's h264 and yuv420p
  // only if they come after them.
  ASSERT_EQ(runRetimeVideo(dir, "in.mkv out.mkv --stabilise --ffmpeg-args '-c:v ffv1 -pix_fmt yuv444p'"), 0)
      << err();
  EXPECT_EQ(probeEntry(dir, "out.mkv", "v", "codec_name"), "ffv1");
  EXPECT_EQ(probeEntry(dir, "out.mkv", "v", "pix_fmt"), "yuv444p");
}

// ---------------------------------------------------------------------------------------------
// Failures: one line on standard error, a failing status, and nothing left in the output folder.

struct FailureCase {
  const char* name;
  const char* args;  // after the tool; "in.mkv" is a real clip, "fake-tool" a tool that fails
  const char* line;  // the whole line, or its start when it ends in "..."
  int status;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
class VideoFailureTest : public VideoRun, public testing::WithParamInterface<FailureCase> {};

TEST_P(VideoFailureTest, SaysWhatFailedInOneLineAndLeavesNoOutput) {
  const auto& c = GetParam();
  makeClip("in.mkv", 64, 48, "30", 5);
  writeFile(dir + "/notes.txt", "not a video at all\n");
  // A tool that writes one frame's progress and then fails as the tool does.
  writeFile(dir + "/fake-tool",
            "#!/bin/sh\ncat > /dev/null\necho 'f 1' >&2\necho 'Kein Speicher für Bildpuffer' >&2\nexit 1\n");
  // The script can start the fake tool only once it is executable. `out` begins empty, so anything
  // found there later was left by the run.
  ASSERT_EQ(
      runShell("chmod +x " + shellQuoted(dir + "/fake-tool") + " && mkdir " + shellQuoted(dir + "/out")), 0);
  // Does not use runRetimeVideo, which puts its own --tool first; the cases that need a tool name
  // it in their arguments.
  const int status =
      runShell("cd " + shellQuoted(dir) + " && " + shellQuoted(retimeVideo) + " " + c.args + " 2> err.txt");
  EXPECT_EQ(status, c.status);
  const std::string line = c.line;
  const std::string text = err();
  // Exactly one newline rules out a Python traceback, leftover progress and a second message.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  if (line.size() > 3 && line.substr(line.size() - 3) == "...") {
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest.
    EXPECT_EQ(text.rfind(line.substr(0, line.size() - 3), 0), 0u) << text;
  } else {
    EXPECT_EQ(text, line + "\n");
  }
  EXPECT_TRUE(fs::is_empty(dir + "/out")) << "something was left in the output folder";
}

// ToolFails expects the tool's own message without a prefix, and without the progress line that
// came before it. The cases ending in "..." leave open the wording that comes from Python's
// argument parser or ffmpeg.
INSTANTIATE_TEST_SUITE_P(
    Failures, VideoFailureTest,
    testing::Values(
        FailureCase{"MissingInput", "missing.mp4 out/o.mp4 --fps 60",
                    "retime-video: no such file: missing.mp4", 1},
        FailureCase{"NotAVideo", "notes.txt out/o.mp4 --fps 60", "retime-video: not a video: notes.txt", 1},
        FailureCase{"FolderAsInput", "out out/o.mp4 --fps 60", "retime-video: not a video: out", 1},
        FailureCase{"RateZero", "in.mkv out/o.mp4 --fps 0",
                    "retime-video: --fps must be a positive number, not '0'", 1},
        FailureCase{"RateNoNumber", "in.mkv out/o.mp4 --fps fast",
                    "retime-video: --fps must be a positive number, not 'fast'", 1},
        FailureCase{"SlowNotAboveOne", "in.mkv out/o.mp4 --slow 1",
                    "retime-video: --slow must be above 1, not '1'", 1},
        FailureCase{"NothingToDo", "in.mkv out/o.mp4",
                    "retime-video: nothing to do: give --fps, --slow or --stabilise", 1},
        FailureCase{"BudgetTooLarge", "in.mkv out/o.mp4 --stabilise --crop-budget 80",
                    "retime-video: --crop-budget must lie between 0 and 50 (percent)", 1},
        FailureCase{"StretchWithoutSlow", "in.mkv out/o.mp4 --fps 60 --audio-stretch",
                    "retime-video: --audio-stretch goes with --slow", 1},
        FailureCase{"UnknownOption", "in.mkv out/o.mp4 --fps 60 --sharpen",
                    "retime-video: unrecognized arguments: ...", 1},
        FailureCase{"ToolFails", "in.mkv out/o.mp4 --fps 60 --tool ./fake-tool",
                    "Kein Speicher für Bildpuffer", 1},
        FailureCase{"EncoderRefuses",
                    "in.mkv out/o.mp4 --fps 60 --tool " VANTERA_TOOL " --ffmpeg-args '-c:v none-such'",
                    "ffmpeg: ...", 1},
        FailureCase{"NoOutputFolder", "in.mkv out/missing/o.mp4 --fps 60",
                    "retime-video: no such folder for out/missing/o.mp4", 1}),
    caseName<FailureCase>);

// Stopped part-way, it removes what it had written.
TEST_F(VideoRun, StoppedRunLeavesNoOutput) {
  // 150 frames and the slowest preset used below keep the encoder busy, so that the signal arrives
  // before the run is over.
  makeClip("in.mkv", 320, 240, "30", 150);
  ASSERT_EQ(runShell("mkdir " + shellQuoted(dir + "/out")), 0);
  // Wait until the encoder has begun the output's temporary file, then stop the run.
  const std::string script =
      "cd " + shellQuoted(dir) + " && (" + shellQuoted(retimeVideo) + " --tool " + shellQuoted(VANTERA_TOOL) +
      " in.mkv out/o.mp4 --stabilise --ffmpeg-args '-preset veryslow' 2> err.txt & pid=$!; "
      "for i in $(seq 600); do [ -n \"$(ls -A out)\" ] && break; sleep 0.05; done; "
      "kill -TERM $pid; wait $pid; echo $? > status.txt)";
  // The wait for the first output file is at most 600 * 0.05 = 30 seconds. The closing echo makes
  // the command succeed, so the run's own status travels through status.txt.
  ASSERT_EQ(runShell(script), 0);
  // A shell reports a process ended by signal 15 as 143. The message checked next shows that the
  // script handled the signal and did not simply die of it.
  EXPECT_EQ(readFile(dir + "/status.txt"), std::to_string(128 + 15) + "\n");
  EXPECT_EQ(err(), "retime-video: stopped by signal 15\n");
  EXPECT_TRUE(fs::is_empty(dir + "/out"));
}

}  // namespace
}  // namespace vantera
