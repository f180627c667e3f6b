// scripts/split-plan end to end: the segments it writes, run through the commands it prints,
// give the same bytes as one whole run of the tool, and it reads a document exactly when the tool
// does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "documents/documents.h"
#include "support/documents_testonly.h"
#include "support/tool_testonly.h"

namespace vantera {
namespace {

// A frame takes 96 * 64 * 8 = 49152 bytes, four 16-bit channels for each pixel. Source indices in
// the plans that run must stay between 0 and 39, the frames that sourceVideo writes.
constexpr int width = 96;
constexpr int height = 64;
constexpr int sourceFrames = 40;
// VANTERA_SOURCE_DIR and VANTERA_TOOL are string literals set by the build; the first is joined to
// the path after it by literal concatenation, so it must not end up as a bare word.
const std::string splitPlan = VANTERA_SOURCE_DIR "/scripts/split-plan";
// The printed commands call the tool by its bare name, so splitAndRun puts this folder at the
// front of PATH to make them find the same binary that the whole runs use.
const std::string toolFolder = std::filesystem::path(VANTERA_TOOL).parent_path().string();

// Compares the complete output, so anything but a lone "ok" line counts as not available and the
// tests that interpolate are skipped rather than failed.
bool interpolationAvailable() { return runTool({"--check"}).out == "ok\n"; }

// A square that moves 5 pixels right and 2 down per frame in front of a fine checkerboard, as
// RGBA16 frames.
std::string sourceVideo() {
  std::string bytes;
  // 40 frames of 49152 bytes are 1966080 bytes, reserved at once because the loops below append
  // one byte at a time.
  bytes.reserve(std::size_t(sourceFrames) * width * height * 8);
  for (int k = 0; k < sourceFrames; ++k) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The product is taken before the remainder, so the left edge is (5 * k) % 72: frame 14
        // starts at 70 and frame 15 wraps to 3. The edges stay below 72 and 40, so the 20 pixel
        // square always fits into 96x64.
        const bool inSquare =
            x >= 5 * k % 72 && x < 5 * k % 72 + 20 && y >= 2 * k % 40 && y < 2 * k % 40 + 20;
        // The cells are 3x3 pixels: x / 3 and y / 3 number them, and the parity of the sum picks
        // the bright or the dark value.
        const std::uint16_t texture = ((x / 3 + y / 3) % 2) != 0 ? 52000 : 14000;
        // Outside the square the blue channel rises by 600 per frame, from 30000 to 53400 at frame
        // 39, which still fits 16 bits. The background therefore differs in each frame, and output
        // made from the wrong source frame can't match by chance.
        const std::uint16_t rgba[4] = {inSquare ? std::uint16_t(60000) : texture,
                                       inSquare ? std::uint16_t(9000) : std::uint16_t(texture / 2),
                                       std::uint16_t(inSquare ? 3000 : 30000 + 600 * k), 65535};
        // Low byte first, whatever the byte order of the machine, as the rgba64le format named to
        // ffmpeg requires.
        for (const std::uint16_t value : rgba) {
          bytes += char(value & 0xff);
          bytes += char(value >> 8);
        }
      }
    }
  }
  return bytes;
}

// One output frame of a plan: the source index and the position after it. The tests treat a phase
// of 0 as a plain copy and a phase above 0 as interpolated.
struct Entry {
  int src;
  double phase;
};

// Builds a plan for frames of the test size. Nothing is checked here, so the refusal cases can use
// it for negative or backward indices too.
std::string planDocument(const std::vector<Entry>& entries) {
  std::ostringstream text;
  text << R"({"width": )" << width << R"(, "height": )" << height << R"(, "zoom": 1.08, "frames": [)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The shift depends on the position in the plan, with tx repeating after 7 entries and ty
    // after 3: entry 8 gets 0.37 and -1. Neighbouring entries with the same source and phase thus
    // still give different frames, and a lost or swapped one shows. The stream writes six
    // significant digits, enough for the short phases used here to be read back exactly.
    text << (i ? ", " : "") << R"({"src": )" << entries[i].src << R"(, "phase": )" << entries[i].phase
         << R"(, "tx": )" << 0.37 * double(i % 7) << R"(, "ty": )" << -0.5 * double(i % 3) << "}";
  }
  text << "]}";
  return text.str();
}

// One line of segments.tsv. The numbers count source frames for a plan and jobs for an order.
struct Segment {
  int k;
  // For a plan, the offset to add to the segment's own source indices to get those of the whole
  // plan; for an order, the index of its first job.
  std::int64_t first;
  // Inclusive: the next segment of an order starts at last + 1.
  std::int64_t last;
  std::int64_t bytes;  // a plan's segment: the size of its output; -1 for an order's
};

// Reads three required columns and an optional fourth. A malformed line is reported as a failure
// but still added, so the number of segments stays equal to the number of lines.
std::vector<Segment> segmentLines(const std::string& tsv) {
  std::vector<Segment> lines;
  std::istringstream in(tsv);
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    Segment line{0, 0, 0, -1};
    fields >> line.k >> line.first >> line.last;
    if (!fields) ADD_FAILURE() << "not a line of segments.tsv: " << text;
    // A missing column leaves the -1 from above, but text that is not a number makes the
    // extraction store 0, so the value is set again.
    if (!(fields >> line.bytes)) line.bytes = -1;
    lines.push_back(line);
  }
  return lines;
}

// Gives each test a temporary folder of its own and the means to split a document and run the
// result there.
class SplitRun : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test sees an empty dir.
    if (runShell("command -v ffmpeg >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "ffmpeg or python3 is not installed";
    }
    dir = makeTempDirectory();
  }

  // Splits `document` into `count` segments in `dir`/segments and runs the printed commands, all
  // at the same time, from `dir`; false when any of them fails.
  bool splitAndRun(const std::string& document, int count, const std::string& input = "") {
    // Works in three steps: split-plan writes the segments and prints one command per line, the
    // lines are wrapped into a shell script, and the script's status tells whether all of them
    // succeeded. A failed split is also reported here, with its message; a failed command only
    // shows in the result, because one test expects it.
    writeFile(dir + "/split.json", document);
    // The cd matters: the segment folder is given as a relative name, so the printed commands hold
    // relative paths and only work from dir.
    if (runShell("cd " + dir + " && " + splitPlan + " split.json " + std::to_string(count) +
                 " segments > commands.txt 2> split-err.txt") != 0) {
      ADD_FAILURE() << readFile(dir + "/split-err.txt");
      return false;
    }
    // Each command in the background, its standard error in a file of its own.
    std::istringstream commands(readFile(dir + "/commands.txt"));
    // Starts at 0 and is only ever raised, so one failed command decides the result whatever order
    // the commands end in.
    std::string script = "cd " + dir + "\nstatus=0\n";
    int n = 0;
    for (std::string line; std::getline(commands, line); ++n) {
      // The parentheses make a subshell, so the redirection covers the whole line even when it is
      // a pipeline. The process number is kept at once, since $! changes with the next background
      // command.
      script += "(" + line + ") 2> err-" + std::to_string(n) + ".txt & pids=\"$pids $!\"\n";
    }
    // Each process is waited for by number, because a plain wait returns 0 whatever the commands
    // did. A failure is noted without leaving the loop, so no command is still writing when the
    // script ends.
    script += "for p in $pids; do wait $p || status=1; done\nexit $status\n";
    writeFile(dir + "/run.sh", script);
    // Both variables are set for this one sh and inherited by the commands. INPUT names the source
    // video relative to dir and stays empty for orders, which name their images themselves.
    return runShell("PATH=" + toolFolder + ":$PATH INPUT=" + input + " sh " + dir + "/run.sh") == 0;
  }

  // Standard error of every segment run holds progress lines only: nothing from ffmpeg.
  void expectOnlyProgress(std::size_t segments) const {
    // The files are numbered by command line in splitAndRun, so this relies on one printed command
    // per segment.
    for (std::size_t n = 0; n < segments; ++n) {
      std::istringstream err(readFile(dir + "/err-" + std::to_string(n) + ".txt"));
      // Searching backwards from position 0 can only match at the start of the line, so this tests
      // for a prefix without scanning the rest.
      for (std::string line; std::getline(err, line);) EXPECT_EQ(line.rfind("f ", 0), 0u) << line;
    }
  }

  // Absolute path of the test's folder, set by SetUp; the shell commands insert it without quotes.
  std::string dir;
};

// A plan, the number of segments asked for and the number expected, which is lower when the plan
// has too few places to cut.
struct PlanCase {
  const char* name;
  std::vector<Entry> entries;
  int count;
  std::size_t segments;  // as many as the plan allows, up to count
};
// GoogleTest finds this overload by the argument's namespace and prints the name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
class SplitPlanTest : public SplitRun, public testing::WithParamInterface<PlanCase> {};

// The reference is one run of the tool over the whole source. The segments are checked one by one,
// their entries are turned back into the original plan, and their outputs are joined in order and
// compared with the reference.
TEST_P(SplitPlanTest, SegmentsJoinToTheWholeRun) {
  const auto& c = GetParam();
  // Plans made of copies alone need no interpolation, so they still run on a machine that lacks
  // it.
  bool interpolated = false;
  for (const Entry& e : c.entries) interpolated = interpolated || e.phase > 0;
  if (interpolated && !interpolationAvailable()) GTEST_SKIP() << "frame interpolation is not available";

  writeFile(dir + "/source.raw", sourceVideo());
  // The same frames are needed in two forms: raw bytes for the whole run's standard input, and a
  // video file for the segment commands. The rawvideo codec stores the pixels unchanged, so both
  // runs start from identical data.
  ASSERT_EQ(runShell("ffmpeg -v error -f rawvideo -pix_fmt rgba64le -s " + std::to_string(width) + "x" +
                     std::to_string(height) + " -r 24 -i " + dir + "/source.raw -c:v rawvideo -y " + dir +
                     "/source.nut"),
            0);
  writeFile(dir + "/plan.json", planDocument(c.entries));
  ASSERT_EQ(runShell(VANTERA_TOOL " --retime " + dir + "/plan.json < " + dir + "/source.raw > " + dir +
                     "/whole.raw 2> /dev/null"),
            0);

  ASSERT_TRUE(splitAndRun(planDocument(c.entries), c.count, "source.nut"));
  const auto lines = segmentLines(readFile(dir + "/segments/segments.tsv"));
  ASSERT_EQ(lines.size(), c.segments);
  expectOnlyProgress(lines.size());

  // Both grow in segment order: joined holds the output bytes, entries the plan rebuilt with the
  // source indices of the whole.
  std::string joined;
  std::vector<Entry> entries;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k].k, int(k));
    const std::string output = readFile(dir + "/segments/segment-" + std::to_string(k) + ".raw");
    EXPECT_EQ(std::int64_t(output.size()), lines[k].bytes) << "segment " << k;
    // The .part name belongs to an output still being written; after a successful run only the
    // final name may remain.
    EXPECT_FALSE(std::filesystem::exists(dir + "/segments/segment-" + std::to_string(k) + ".raw.part"));
    joined += output;
    const auto segment = decodePlan(readFile(dir + "/segments/segment-" + std::to_string(k) + ".json"));
    ASSERT_TRUE(segment);
    ASSERT_FALSE(segment->frames.empty());
    // A segment counts its source frames from its own start, so its lowest index must be 0. The
    // minimum has to be searched for, because a plan may step back and its first entry need not be
    // the lowest.
    std::int64_t lowest = segment->frames.front().src;
    for (const auto& frame : segment->frames) lowest = std::min(lowest, frame.src);
    EXPECT_EQ(lowest, 0) << "segment " << k;
    // A cut never parts two interpolated entries of one source pair.
    const auto& opening = segment->frames.front();
    // Here entries still ends with the last entry of the previous segment, since this one's are
    // added further down; moving that loop up would compare the segment with itself. Adding first
    // gives the opening entry's index in the whole plan: source 2 in a segment that starts at 5 is
    // source 7.
    if (k > 0 && opening.phase > 0) {
      EXPECT_FALSE(entries.back().phase > 0 && entries.back().src == opening.src + lines[k].first)
          << "segment " << k;
    }
    for (const auto& frame : segment->frames)
      entries.push_back({int(frame.src + lines[k].first), frame.phase});
  }
  ASSERT_EQ(entries.size(), c.entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].src, c.entries[i].src) << i;
    // Exact equality is meant: the phase has to pass through the segment document without being
    // rounded.
    EXPECT_EQ(entries[i].phase, c.entries[i].phase) << i;
  }
  // The sizes come first because their failure message is short and tells a missing frame from a
  // wrong one.
  EXPECT_EQ(joined.size(), readFile(dir + "/whole.raw").size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, which hold hundreds of
  // kilobytes or more.
  EXPECT_TRUE(joined == readFile(dir + "/whole.raw"));
}

// 24 frames in order, all with phase 0, so a cut is possible between any two of them.
std::vector<Entry> copies() {
  std::vector<Entry> entries;
  for (int k = 0; k < 24; ++k) entries.push_back({k, 0});
  return entries;
}

// Sources 0 to 11 with four phases each, 48 entries. The three interpolated ones of a source must
// stay together, while the copy before them may end up in another segment.
std::vector<Entry> slowMotion() {
  std::vector<Entry> entries;
  for (int k = 0; k < 12; ++k) {
    for (const double phase : {0.0, 0.25, 0.5, 0.75}) entries.push_back({k, phase});
  }
  return entries;
}

// 28 entries with repeated copies, repeated phases and steps back by one source frame, such as 3
// to 2 and 7 to 6. A step back by two is a refusal case further down.
const std::vector<Entry> repeatsAndStepsBack = {
    {0, 0},   {0, 0},   {1, 0}, {1, 0.5}, {1, 0.5}, {1, 0},   {2, 0},   {2, 0.3}, {3, 0}, {2, 0},
    {2, 0.6}, {3, 0},   {3, 0}, {4, 0},   {3, 0},   {4, 0.5}, {4, 0.5}, {4, 0.5}, {5, 0}, {5, 0},
    {6, 0.2}, {6, 0.8}, {7, 0}, {6, 0},   {6, 0.4}, {8, 0},   {8, 0},   {9, 0.5}};

// Leaves gaps in the source, such as 16 to 30, so a segment has frames to pass over, and ends on
// 39, the last frame of the video.
const std::vector<Entry> jumpsForward = {{0, 0},     {4, 0},    {4, 0.5},   {9, 0},    {15, 0.25},
                                         {15, 0.75}, {16, 0},   {30, 0},    {31, 0.5}, {35, 0},
                                         {36, 0.1},  {36, 0.2}, {36, 0.95}, {38, 0},   {39, 0}};

// Asking for 100 segments shows the limit: the 28 entries of repeatsAndStepsBack give 22, so some
// neighbours stay together. Three phases of source 3 alone give a single segment, however many are
// asked for. The last argument turns the case name into part of the test name, so names must be
// unique here and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Plans, SplitPlanTest,
    testing::Values(PlanCase{"copies", copies(), 4, 4}, PlanCase{"slowMotionGroups", slowMotion(), 5, 5},
                    PlanCase{"repeatsAndStepsBack", repeatsAndStepsBack, 6, 6},
                    PlanCase{"jumpsForward", jumpsForward, 4, 4},
                    PlanCase{"everyUnitItsOwnSegment", repeatsAndStepsBack, 100, 22},
                    PlanCase{"oneGroupCannotBeCut", {{3, 0.25}, {3, 0.5}, {3, 0.75}}, 8, 1},
                    PlanCase{"oneSegment", jumpsForward, 1, 1}),
    [](const auto& testCase) { return testCase.param.name; });

// The count is text, so that cases can pass what is not a plain number, such as "+2" or "two".
struct RefusalCase {
  const char* name;
  std::string document;
  std::string count;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class SplitRefusalTest : public SplitRun, public testing::WithParamInterface<RefusalCase> {};

// Documents that a whole run refuses or cannot finish, and counts that are not counts: one line,
// status 1, and no segment written.
TEST_P(SplitRefusalTest, EndsWithOneLineAndWritesNoSegment) {
  const auto& c = GetParam();
  writeFile(dir + "/doc.json", c.document);
  // The count is quoted for the shell, so it arrives as one argument exactly as the case spells
  // it.
  EXPECT_EQ(runShell("cd " + dir + " && " + splitPlan + " doc.json '" + c.count +
                     "' segments > out.txt 2> err.txt"),
            1);
  const std::string err = readFile(dir + "/err.txt");
  // Also rules out an empty message, which the next check would let through: with no line break,
  // find returns npos, and the size 0 minus 1 is the same value.
  EXPECT_EQ(err.rfind("split-plan: ", 0), 0u) << err;
  // The first line break is the last character, so there is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(readFile(dir + "/out.txt"), "");
  // The list of segments stands for the whole split here: without it there is nothing to run or
  // join.
  EXPECT_FALSE(std::filesystem::exists(dir + "/segments/segments.tsv"));
}

// Left open after the frames key; each case adds the array and the closing brace.
const std::string planHead = R"({"width": 4, "height": 4, "zoom": 1, "frames": )";
// The cases cover a step back by two (source 6, then 4), fields of the wrong type or missing, a
// number beyond the range of double, a document with the keys of both kinds or of neither, text
// that is not an object, and counts of zero, with a sign or in words.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SplitRefusalTest,
    testing::Values(
        RefusalCase{"stepBackByTwo", planDocument({{5, 0}, {6, 0}, {4, 0.5}}), "2"},
        RefusalCase{"negativeSource", planDocument({{0, 0}, {-1, 0}}), "2"},
        RefusalCase{"fractionalSource", planHead + R"([{"src": 2.5, "phase": 0, "tx": 0, "ty": 0}]})", "2"},
        RefusalCase{"booleanPhase", planHead + R"([{"src": 2, "phase": true, "tx": 0, "ty": 0}]})", "2"},
        RefusalCase{"missingShift", planHead + R"([{"src": 2, "phase": 0, "tx": 0}]})", "2"},
        RefusalCase{"nullZoom", R"({"width": 4, "height": 4, "zoom": null, "frames": []})", "2"},
        RefusalCase{"infiniteShift", planHead + R"([{"src": 2, "phase": 0, "tx": 1e400, "ty": 0}]})", "2"},
        RefusalCase{"jobWithoutOut",
                    R"({"width": 4, "height": 4, "jobs": [{"a": "x", "b": "y", "phases": []}]})", "2"},
        RefusalCase{"planAndOrder", R"({"width": 4, "height": 4, "zoom": 1, "frames": [], "jobs": []})", "2"},
        RefusalCase{"neither", R"({"width": 4, "height": 4})", "2"}, RefusalCase{"notJson", "{", "2"},
        RefusalCase{"topLevelArray", "[]", "2"}, RefusalCase{"zeroSegments", planDocument({{0, 0}}), "0"},
        RefusalCase{"signedCount", planDocument({{0, 0}}), "+2"},
        RefusalCase{"wordCount", planDocument({{0, 0}}), "two"}),
    [](const auto& testCase) { return testCase.param.name; });

// Decides how the tool is called, which message means a refusal and which option names the kind to
// split-plan.
enum class Kind { plan, order };

// One document with the verdict that both programs must reach. The defaults at the end let
// ordinary cases leave out the path and the size.
struct DocumentCase {
  const char* name;
  Kind kind;
  std::string document;
  bool readable;             // whether the tool reads it as a document of its kind
  std::string path = "";     // read instead of the document, e.g. a device
  bool beyondLimit = false;  // the document is followed by zeros to 1 GiB and one byte more
};
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }
class SplitDocumentTest : public SplitRun, public testing::WithParamInterface<DocumentCase> {};

// The tool has no mode that only reads a document, so its verdict is the first failure of a run
// with nothing on standard input: a refused document ends with the document's message before
// anything else is looked at.
bool toolReads(const DocumentCase& c, const std::string& path, const std::string& dir) {
  // A plan is passed with --retime, an order as the only argument. The run starts in dir, so the
  // relative paths inside an order lead into the test's folder.
  const ToolRun run = c.kind == Kind::plan ? runTool({"--retime", path}, "", dir) : runTool({path}, "", dir);
  // The whole of standard error has to equal the message. Any other failure, such as a missing
  // image or a size that can't be held, comes after reading and counts as read. For an order the
  // usage line is a refusal as well.
  const bool refused = c.kind == Kind::plan ? run.err == "Plan nicht lesbar\n"
                                            : run.err == "Auftrag nicht lesbar\n" ||
                                                  run.err == "Aufruf: vantera-interp <auftrag.json>\n";
  return !refused;
}

// The expected verdict is checked against the tool first and then against split-plan, so a wrong
// entry in the tables shows up as a failure marked "the tool".
TEST_P(SplitDocumentTest, ReadsExactlyWhatTheToolReads) {
  const auto& c = GetParam();
  std::string path = c.path.empty() ? dir + "/doc.json" : c.path;
  if (c.path.empty()) writeFile(path, c.document);
  // Growing a file this way fills it with zero bytes, so the size becomes 1073741825 without a
  // string of that length in memory.
  if (c.beyondLimit) std::filesystem::resize_file(path, (std::uintmax_t(1) << 30) + 1);
  EXPECT_EQ(toolReads(c, path, dir), c.readable) << "the tool";

  const std::string refusal = c.kind == Kind::plan ? "Plan nicht lesbar" : "Auftrag nicht lesbar";
  // With the kind named and, as every document here reads as one kind at most, without it.
  for (const std::string kind : {c.kind == Kind::plan ? "--retime " : "--order ", ""}) {
    // Each pass starts without the segments of the pass before.
    std::filesystem::remove_all(dir + "/segments");
    const int status = runShell("cd " + dir + " && " + splitPlan + " " + kind + "'" + path +
                                "' 3 segments > out.txt 2> err.txt");
    const std::string err = readFile(dir + "/err.txt");
    if (c.readable) {
      // A plan a whole run cannot finish is read, and not split.
      EXPECT_TRUE(status == 0 ||
                  (status == 1 && err.find("ist schon verworfen); not split") != std::string::npos))
          << kind << err;
    } else {
      EXPECT_EQ(status, 1) << kind;
      // Only the message is searched for, since split-plan adds its own name, the document and the
      // key at fault around it.
      EXPECT_NE(err.find(refusal), std::string::npos) << kind << err;
    }
  }
}

// A readable plan with one entry, to which the given text is added as further keys. The cases use
// it for content that the plan itself does not need but that still has to be valid.
std::string planWith(const std::string& fields) {
  return R"({"width": 4, "height": 2, "zoom": 1, "frames": [{"src": 0, "phase": 0, "tx": 0, "ty": 0}], )" +
         fields + "}";
}
// Empty arrays inside each other: a depth of 2 gives [[]]. The cases place the limit between 257
// and 258 levels below the document's own object.
std::string nested(int depth) {
  return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
}
// 1 followed by 400 zeros, far above the largest double of about 1.8e308, yet written as an
// integer.
const std::string longOne = "1" + std::string(400, '0');

// The flag says whether a document is read, not whether it can be run, so absurd sizes and indices
// are true. Ignored keys still have to hold valid values: -1e400 under "x" is refused, while
// 1e-400 passes as it only underflows. Whole numbers must fit 64 signed bits after conversion:
// 9223372036854775807.0 rounds up to 2^63 and is refused, but -9223372036854775808.0 is exact and
// accepted. 1.7976931348623158e308 rounds to the largest double, the same number ending in 9
// rounds past it.
INSTANTIATE_TEST_SUITE_P(
    Plans, SplitDocumentTest,
    testing::Values(
        DocumentCase{"plain", Kind::plan, plan("4", "2", "1.05", entry("0", "0") + ", " + entry("0", "0.5")),
                     true},
        DocumentCase{"repeatedKeyLastCounts", Kind::plan,
                     R"({"width": 4, "width": 2, "height": 2, "zoom": 1, "frames": [
                         {"src": 7, "src": 0, "phase": 0, "tx": 0, "ty": 0}]})",
                     true},
        DocumentCase{"repeatedKeyEachOneRead", Kind::plan,
                     R"({"width": "4", "width": 2, "height": 2, "zoom": 1, "frames": []})", false},
        DocumentCase{"repeatedFramesEachOneRead", Kind::plan,
                     R"({"width": 4, "height": 2, "zoom": 1, "frames": [1], "frames": []})", false},
        DocumentCase{"nullCountsAsMissing", Kind::plan, plan("4", "2", "null", ""), false},
        DocumentCase{"missingKey", Kind::plan, R"({"width": 4, "height": 2, "frames": []})", false},
        DocumentCase{"keysAreCaseSensitive", Kind::plan,
                     R"({"Width": 4, "height": 2, "zoom": 1, "frames": []})", false},
        DocumentCase{"otherKeysIgnored", Kind::plan,
                     planWith(R"("extra": {"deep": [1, "x", null, true, {}]})"), true},
        DocumentCase{"escapedKey", Kind::plan, R"({"\u0077idth": 4, "height": 2, "zoom": 1, "frames": []})",
                     true},
        DocumentCase{"byteOrderMark", Kind::plan, "\xEF\xBB\xBF" + plan("4", "2", "1", entry("0", "0")),
                     true},
        DocumentCase{"twoByteOrderMarks", Kind::plan, "\xEF\xBB\xBF\xEF\xBB\xBF" + plan("4", "2", "1", ""),
                     false},
        DocumentCase{"byteOrderMarkAfterSpace", Kind::plan, " \xEF\xBB\xBF" + plan("4", "2", "1", ""), false},
        DocumentCase{"integralWithFraction", Kind::plan, plan("4.0", "2e0", "1", entry("2.0", "0")), true},
        DocumentCase{"notIntegral", Kind::plan, plan("4", "2", "1", entry("2.5", "0")), false},
        DocumentCase{"integralWithLongMantissa", Kind::plan, plan("4.00000000000000000000000", "2", "1", ""),
                     true},
        DocumentCase{"notIntegralWithLongMantissa", Kind::plan,
                     plan("4.50000000000000000000000", "2", "1", ""), false},
        DocumentCase{"highest64BitValue", Kind::plan, plan(big, "2", "1", ""), true},
        DocumentCase{"beyondHighest64BitValue", Kind::plan, plan("9223372036854775808", "2", "1", ""), false},
        DocumentCase{"lowest64BitValue", Kind::plan, plan("-9223372036854775808", "2", "1", ""), true},
        DocumentCase{"belowLowest64BitValue", Kind::plan, plan("-9223372036854775809", "2", "1", ""), false},
        DocumentCase{"highestValueRoundedUpAsReal", Kind::plan, plan("9223372036854775807.0", "2", "1", ""),
                     false},
        DocumentCase{"lowestValueAsReal", Kind::plan, plan("-9223372036854775808.0", "2", "1", ""), true},
        DocumentCase{"unsigned64BitValue", Kind::plan, plan("18446744073709551615", "2", "1", ""), false},
        DocumentCase{"wholeNumberAsReal", Kind::plan, plan("4", "2", "100000000000000000000000000", ""),
                     true},
        DocumentCase{"realBeyondDouble", Kind::plan, plan("4", "2", "1e400", ""), false},
        DocumentCase{"integerBeyondDouble", Kind::plan, plan("4", "2", longOne, ""), false},
        DocumentCase{"ignoredIntegerBeyondDouble", Kind::plan, planWith(R"("x": )" + longOne), false},
        DocumentCase{"ignoredRealBeyondDouble", Kind::plan, planWith(R"("x": [-1e400])"), false},
        DocumentCase{"ignoredLongInteger", Kind::plan, planWith(R"("x": 100000000000000000000000000)"), true},
        DocumentCase{"realBelowSmallest", Kind::plan, plan("4", "2", "1", entry("0", "1e-400")), true},
        DocumentCase{"hugeNegativeExponent", Kind::plan, planWith(R"("x": 1e-99999999999999999999)"), true},
        DocumentCase{"largestDouble", Kind::plan, plan("4", "2", "1.7976931348623158e308", ""), true},
        DocumentCase{"roundedBeyondLargestDouble", Kind::plan, plan("4", "2", "1.7976931348623159e308", ""),
                     false},
        DocumentCase{"notANumber", Kind::plan, plan("4", "2", "NaN", ""), false},
        DocumentCase{"ignoredInfinity", Kind::plan, planWith(R"("x": -Infinity)"), false},
        DocumentCase{"leadingZero", Kind::plan, plan("04", "2", "1", ""), false},
        DocumentCase{"phaseIsBoolean", Kind::plan, plan("4", "2", "1", entry("0", "true")), false},
        DocumentCase{"zoomIsText", Kind::plan, plan("4", "2", R"("1")", ""), false},
        DocumentCase{"entryIsArray", Kind::plan, plan("4", "2", "1", "[]"), false},
        DocumentCase{"loneSurrogateIgnored", Kind::plan, planWith(R"("x": "\ud800")"), false},
        DocumentCase{"loneSurrogateKey", Kind::plan, planWith(R"("\udc00": 1)"), false},
        DocumentCase{"surrogatePair", Kind::plan, planWith(R"("x": "\ud83d\ude00")"), true},
        DocumentCase{"controlCharacterInText", Kind::plan, planWith("\"x\": \"a\x01\""), false},
        DocumentCase{"invalidUtf8", Kind::plan, planWith("\"x\": \"\xC3\x28\""), false},
        DocumentCase{"invalidEscape", Kind::plan, planWith(R"("x": "\x")"), false},
        DocumentCase{"ignoredNestedAsDeepAsWalked", Kind::plan, planWith(R"("x": )" + nested(257)), true},
        DocumentCase{"ignoredNestedDeeper", Kind::plan, planWith(R"("x": )" + nested(258)), false},
        DocumentCase{"trailingText", Kind::plan, plan("4", "2", "1", "") + " x", false},
        DocumentCase{"trailingObject", Kind::plan, plan("4", "2", "1", "") + "{}", false},
        DocumentCase{"trailingSpace", Kind::plan, plan("4", "2", "1", "") + " \t\r\n", true},
        DocumentCase{"topLevelArray", Kind::plan, "[" + plan("4", "2", "1", "") + "]", false},
        DocumentCase{"empty", Kind::plan, "", false},
        DocumentCase{"missingFile", Kind::plan, "", false, "/nonexistent/plan.json"},
        DocumentCase{"folder", Kind::plan, "", false, "/"},
        DocumentCase{"beyond1GiB", Kind::plan, plan("4", "2", "1", ""), false, "", true},
        // The documents of the hostile suite.
        DocumentCase{"deeplyNestedPlan", Kind::plan,
                     R"({"x": )" + deeplyNested() + R"(, "width": 4, "height": 2, "zoom": 1, "frames": []})",
                     false},
        DocumentCase{"veryLargePlan", Kind::plan, plan("4", "2", "1", manyEntries()), true},
        DocumentCase{"planIsEndlessDevice", Kind::plan, "", false, "/dev/zero"},
        DocumentCase{"widthBeyond64Bits", Kind::plan, plan("9223372036854775808", "2", "1", ""), false},
        DocumentCase{"zoomBeyondDouble", Kind::plan, plan("4", "2", "1e999", ""), false},
        DocumentCase{"frameBytesOverflow", Kind::plan, plan(big, "2", "1", entry("0", "0")), true},
        DocumentCase{"frameTooLargeToHold", Kind::plan, plan("1000000", "1000000", "1", entry("0", "0")),
                     true},
        DocumentCase{"negativeSize", Kind::plan, plan("-4", "2", "2", entry("0", "0")), true},
        DocumentCase{"highestIndex", Kind::plan, plan("4", "2", "1", entry(big, "0.5")), true},
        DocumentCase{"lowestIndex", Kind::plan, plan("4", "2", "1", entry("-9223372036854775808", "0")),
                     true},
        DocumentCase{"hugePhase", Kind::plan, plan("4", "2", "1", entry("0", "1e300")), true},
        DocumentCase{"hugeZoomAndShift", Kind::plan,
                     plan("4", "2", "1e300", entry("0", "0", "1e308", "-1e308")), true}),
    [](const auto& testCase) { return testCase.param.name; });

// A repeated key takes its last value, but the earlier ones must be valid too: "out" given twice
// is read, "a" given first as 1 is refused. An empty list of phases is accepted, null is not. The
// bytes EF BF BE are well-formed UTF-8 for a code point that is no character, so that path is
// read, unlike an escaped half of a surrogate pair.
INSTANTIATE_TEST_SUITE_P(
    Orders, SplitDocumentTest,
    testing::Values(
        DocumentCase{"plain", Kind::order, order("4", "a.png", "b.png", "0.25, 0.5", "out.raw"), true},
        DocumentCase{"noJobs", Kind::order, R"({"width": 4, "height": 2, "jobs": []})", true},
        DocumentCase{"repeatedKeyLastCounts", Kind::order,
                     R"({"width": 4, "height": 2, "jobs": [{"a": "a.png", "b": "b.png", "phases": [0.5],
                         "out": "first.raw", "out": "out.raw"}]})",
                     true},
        DocumentCase{"repeatedKeyEachOneRead", Kind::order,
                     R"({"width": 4, "height": 2, "jobs": [{"a": 1, "a": "a.png", "b": "b.png", "phases": [],
                         "out": "out.raw"}]})",
                     false},
        DocumentCase{"jobWithoutOut", Kind::order,
                     R"({"width": 4, "height": 2, "jobs": [{"a": "x", "b": "y", "phases": []}]})", false},
        DocumentCase{
            "nullPhases", Kind::order,
            R"({"width": 4, "height": 2, "jobs": [{"a": "x", "b": "y", "phases": null, "out": "o"}]})",
            false},
        DocumentCase{"phaseIsText", Kind::order, order("4", "a.png", "b.png", R"("0.5")", "out.raw"), false},
        DocumentCase{"pathIsNumber", Kind::order,
                     R"({"width": 4, "height": 2, "jobs": [{"a": 1, "b": "y", "phases": [], "out": "o"}]})",
                     false},
        DocumentCase{"loneSurrogatePath", Kind::order, order("4", R"(\ud800.png)", "b.png", "0.5", "out.raw"),
                     false},
        DocumentCase{"nonCharacterPath", Kind::order,
                     order("4", "\xEF\xBF\xBE.png", "b.png", "0.5", "out.raw"), true},
        DocumentCase{"planKeysIgnored", Kind::order,
                     R"({"width": 4, "height": 2, "jobs": [], "zoom": 1, "frame": [1]})", true},
        DocumentCase{"beyond1GiB", Kind::order, R"({"width": 4, "height": 2, "jobs": []})", false, "", true},
        // The documents of the hostile suite.
        DocumentCase{"deeplyNestedOrder", Kind::order,
                     R"({"width": 4, "height": 2, "jobs": )" + deeplyNested() + "}", false},
        DocumentCase{"orderIsEndlessDevice", Kind::order, "", false, "/dev/zero"},
        DocumentCase{"hugePhaseInOrder", Kind::order, order("16", "a.png", "a.png", "1e300", "out.raw"),
                     true},
        DocumentCase{"sizeBeyondService", Kind::order, order(big, "a.png", "a.png", "0.5", "out.raw"), true}),
    [](const auto& testCase) { return testCase.param.name; });

class SplitKindTest : public SplitRun {};

// A document that reads as a plan and as an order is split as the kind named, and refused when
// none is.
TEST_F(SplitKindTest, ADocumentOfBothKindsIsSplitAsTheKindNamed) {
  writeFile(dir + "/both.json",
            R"({"width": 4, "height": 2, "zoom": 1, "frames": [)" + entry("0", "0") +
                R"(], "jobs": [{"a": "a.png", "b": "b.png", "phases": [0.5], "out": "o.raw"}]})");
  // Uses the same document each time and changes only the option; out.txt and err.txt are
  // overwritten, so they belong to the latest call.
  const auto split = [&](const std::string& kind) {
    return runShell("cd " + dir + " && " + splitPlan + " " + kind +
                    " both.json 1 segments > out.txt 2> err.txt");
  };
  ASSERT_EQ(split("--retime"), 0) << readFile(dir + "/err.txt");
  // Searched for as a part of the output, because a plan's command holds more than the call of the
  // tool; an order's command is compared whole below.
  EXPECT_NE(readFile(dir + "/out.txt").find("vantera-interp --retime segments/segment-0.json"),
            std::string::npos);
  ASSERT_EQ(split("--order"), 0) << readFile(dir + "/err.txt");
  EXPECT_EQ(readFile(dir + "/out.txt"), "vantera-interp segments/segment-0.json\n");
  // Without an option the content has to decide, and here it can't; the message must name both
  // options.
  EXPECT_EQ(split(""), 1);
  EXPECT_NE(readFile(dir + "/err.txt").find("--retime or --order"), std::string::npos);
}

// A segment whose run fails (here its input is missing or ends early) leaves no output under
// either name, and a segment that succeeds beside it is complete.
TEST_F(SplitRun, AFailedSegmentLeavesNoOutput) {
  // Keeps the first 6 * 49152 = 294912 bytes, which are exactly six whole frames.
  writeFile(dir + "/source.raw", sourceVideo().substr(0, std::size_t(6) * width * height * 8));
  ASSERT_EQ(runShell("ffmpeg -v error -f rawvideo -pix_fmt rgba64le -s " + std::to_string(width) + "x" +
                     std::to_string(height) + " -r 24 -i " + dir + "/source.raw -c:v rawvideo -y " + dir +
                     "/short.nut"),
            0);
  // Six source frames: the first segment reads frames 0 to 4, the second frames 5 to 9.
  std::vector<Entry> entries;
  // Phase 0 throughout, so the test also runs where interpolation is not available.
  for (int k = 0; k < 10; ++k) entries.push_back({k, 0});
  // With the short video the second segment finds one of its five frames, source 5, and must fail
  // while the first succeeds. With the missing one both fail.
  for (const std::string input : {"short.nut", "missing.nut"}) {
    SCOPED_TRACE(input);
    // Otherwise the complete segment-0.raw of the first pass could be taken for an output of the
    // second.
    std::filesystem::remove_all(dir + "/segments");
    EXPECT_FALSE(splitAndRun(planDocument(entries), 2, input));
    const auto lines = segmentLines(readFile(dir + "/segments/segments.tsv"));
    ASSERT_EQ(lines.size(), 2u);
    // The expectations below only hold if the cut lies between sources 4 and 5, so the test stops
    // here if it does not.
    ASSERT_EQ(lines[1].first, 5);
    // Checks both directions: the output must exist for the short video and must not for the
    // missing one.
    EXPECT_EQ(std::filesystem::exists(dir + "/segments/segment-0.raw"), input == "short.nut");
    for (const std::string name : {"segment-1.raw", "segment-0.raw.part", "segment-1.raw.part"}) {
      EXPECT_FALSE(std::filesystem::exists(dir + "/segments/" + name)) << name;
    }
  }
}

// A new split removes the outputs of an earlier one, which belong to other segments.
TEST_F(SplitRun, ANewSplitRemovesTheOutputsOfTheLastOne) {
  std::filesystem::create_directories(dir + "/segments");
  // Includes a segment number far above those of the new split, an unfinished output and an old
  // segment document, so removing only the names about to be written would not be enough.
  for (const std::string name : {"segment-0.raw", "segment-7.raw", "segment-3.raw.part", "segment-1.json"}) {
    writeFile(dir + "/segments/" + name, "old");
  }
  // Ends in .raw but is not named like a segment, so it has to stay.
  writeFile(dir + "/segments/notes.raw", "kept");
  writeFile(dir + "/plan.json", planDocument({{0, 0}, {1, 0}}));
  // The printed command is not run, so nothing writes segment-0.raw again and its absence below
  // shows that the old one was removed.
  ASSERT_EQ(runShell("cd " + dir + " && " + splitPlan + " plan.json 1 segments > out.txt"), 0);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/segments")) {
    left.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.raw", "segment-0.json", "segments.tsv"}));
}

// A case fills in either the text for standard output or the one for standard error; an empty
// string means that stream must stay empty.
struct CheckCase {
  const char* name;
  std::string document;
  int status;
  std::string out;  // standard output, after the document's name
  std::string err;  // standard error, after "split-plan: doc.json: "
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
class SplitCheckTest : public SplitRun, public testing::WithParamInterface<CheckCase> {};

// With the document alone, split-plan checks it: one line on what it asks for, or the tool's
// message with the key at fault; nothing is written.
TEST_P(SplitCheckTest, SaysWhatADocumentIsOrWhichKeyIsAtFault) {
  const auto& c = GetParam();
  writeFile(dir + "/doc.json", c.document);
  // No count and no folder are given, which is what selects the check instead of a split.
  EXPECT_EQ(runShell("cd " + dir + " && " + splitPlan + " doc.json > out.txt 2> err.txt"), c.status);
  // Compared whole, including the final line break, so any additional line fails the test.
  EXPECT_EQ(readFile(dir + "/out.txt"), c.out.empty() ? "" : "doc.json: " + c.out + "\n");
  EXPECT_EQ(readFile(dir + "/err.txt"), c.err.empty() ? "" : "split-plan: doc.json: " + c.err + "\n");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  // The shell itself creates out.txt and err.txt in dir, so besides the document these two are the
  // only files allowed.
  EXPECT_EQ(files, (std::vector<std::string>{"doc.json", "err.txt", "out.txt"}));
}

// The byte counts are width * height * 8 per output frame: 3 * 96 * 64 * 8 = 147456 and 4 * 2 * 8
// = 64. Entries and jobs are counted from 0 in the messages, so the faulty second entry is
// frames[1].
INSTANTIATE_TEST_SUITE_P(
    Documents, SplitCheckTest,
    testing::Values(
        CheckCase{"plan", planDocument({{0, 0}, {0, 0.5}, {3, 0}}), 0,
                  "a plan of 96x64, 3 output frames (147456 bytes), reading source frames 0 to 3", ""},
        CheckCase{"emptyPlan", planHead + "[]}", 0, "a plan of 4x4, no output frames", ""},
        CheckCase{
            "sizeWrittenWithDecimals",
            R"({"width": 4.0, "height": 2e0, "zoom": 1, "frames": [{"src": 0, "phase": 0, "tx": 0, "ty": 0}]})",
            0, "a plan of 4x2, 1 output frame (64 bytes), reading source frames 0 to 0", ""},
        CheckCase{"order",
                  R"({"width": 4, "height": 4, "jobs": [{"a": "x", "b": "y", "phases": [], "out": "o"}]})", 0,
                  "an order of 4x4, 1 job", ""},
        CheckCase{"missingShift", planHead + R"([{"src": 2, "phase": 0, "tx": 0}]})", 1, "",
                  "Plan nicht lesbar: plan.frames[0]: no 'ty'"},
        CheckCase{"textPhase",
                  planHead + R"([{"src": 2, "phase": 0, "tx": 0, "ty": 0}, )" +
                      R"({"src": 2, "phase": "0.5", "tx": 0, "ty": 0}]})",
                  1, "", "Plan nicht lesbar: plan.frames[1].phase: not a number"},
        CheckCase{"jobWithoutOut",
                  R"({"width": 4, "height": 4, "jobs": [{"a": "x", "b": "y", "phases": []}]})", 1, "",
                  "Auftrag nicht lesbar: order.jobs[0]: no 'out'"}),
    [](const auto& testCase) { return testCase.param.name; });

class SplitOrderTest : public SplitRun {};

// Runs the whole order once, keeps its files in memory and deletes them, then runs the segments
// and compares what they write under the same names.
TEST_F(SplitOrderTest, SegmentsWriteTheFilesOfTheWholeRun) {
  if (!interpolationAvailable()) GTEST_SKIP() << "frame interpolation is not available";
  // ffmpeg numbers the images from 1, giving f1.png to f6.png, the names used by the jobs.
  ASSERT_EQ(
      runShell("ffmpeg -v error -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 6 -y " + dir + "/f%d.png"),
      0);
  // Jobs 4 and 6 write the same file, so the later one's frames stay: they share a segment.
  const std::vector<std::string> jobs = {
      R"({"a": "f1.png", "b": "f2.png", "phases": [0.5], "out": "out-0.raw"})",
      R"({"a": "f2.png", "b": "f3.png", "phases": [0.25, 0.5, 0.75], "out": "out-1.raw"})",
      R"({"a": "f3.png", "b": "f4.png", "phases": [], "out": "out-2.raw"})",
      R"({"a": "f4.png", "b": "f5.png", "phases": [0.1, 0.9], "out": "out-3.raw"})",
      R"({"a": "f1.png", "b": "f6.png", "phases": [0.5], "out": "shared.raw"})",
      R"({"a": "f5.png", "b": "f4.png", "phases": [0.5], "out": "out-5.raw"})",
      R"({"a": "f5.png", "b": "f6.png", "phases": [0.3, 0.6], "out": "./shared.raw"})",
      R"({"a": "f6.png", "b": "f1.png", "phases": [0.5, 0.5], "out": "out-7.raw"})",
      R"({"a": "f2.png", "b": "f1.png", "phases": [0.75], "out": "out-8.raw"})"};
  std::string document = R"({"width": 96, "height": 64, "jobs": [)";
  for (std::size_t n = 0; n < jobs.size(); ++n) document += (n ? ", " : "") + jobs[n];
  document += "]}";
  writeFile(dir + "/order.json", document);
  const ToolRun whole = runTool({"order.json"}, "", dir);
  ASSERT_EQ(whole.status, 0) << whole.err;
  // Eight names for nine jobs, since two jobs write the same file.
  const std::vector<std::string> outputs = {"out-0.raw",  "out-1.raw", "out-2.raw", "out-3.raw",
                                            "shared.raw", "out-5.raw", "out-7.raw", "out-8.raw"};
  std::vector<std::string> expected;
  for (const auto& name : outputs) {
    expected.push_back(readFile(dir + "/" + name));
    // Removed so that a file found after the split can only come from a segment run; a leftover
    // would hide a job that was never run.
    std::filesystem::remove(dir + "/" + name);
  }

  ASSERT_TRUE(splitAndRun(document, 4));
  const auto lines = segmentLines(readFile(dir + "/segments/segments.tsv"));
  // The exact number is left open, but at least two segments are needed for the comparison to say
  // anything about splitting.
  ASSERT_GE(lines.size(), 2u);
  ASSERT_LE(lines.size(), 4u);
  // The job that the next segment must start with; following it proves that no job is left out or
  // given twice.
  std::int64_t next = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.first, next);
    // A segment starting at job 5 or 6 would part job 4 from job 6. The segments run at the same
    // time, so either job could then write last. The two spell the file "shared.raw" and
    // "./shared.raw", so comparing the bare text of the paths would not find the clash.
    EXPECT_TRUE(line.first <= 4 || line.first > 6) << line.first;
    next = line.last + 1;
  }
  // The last segment ends with job 8, so all nine jobs are covered.
  EXPECT_EQ(next, 9);
  for (const auto& line : lines) EXPECT_EQ(line.bytes, -1) << "an order's segment has nothing to join";
  for (std::size_t n = 0; n < outputs.size(); ++n) {
    // Compared as a truth value, so that a failure names the file instead of printing its bytes.
    EXPECT_TRUE(readFile(dir + "/" + outputs[n]) == expected[n]) << outputs[n];
  }
}

}  // namespace
}  // namespace vantera
