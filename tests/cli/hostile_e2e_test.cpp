// Hostile input against the built tool: every run must end by itself with status 0, 1 or 2 and,
// for a failure, exactly one line on standard error, leaving no partial output file behind.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/image_files/claim_bytes_testonly.h"
#include "platform/image_files/tiff_bytes_testonly.h"
#include "support/documents_testonly.h"
#include "support/tool_testonly.h"

namespace vantera {
namespace {

// Input of `frames` 4 × 2 RGBA16 frames of mid grey.
std::string frames(int count, std::size_t cut = 0) {
  // A pixel is four 16-bit samples, 8 bytes, so a 4 × 2 frame takes 64. With both bytes 0x80, a
  // sample reads 0x8080 in either byte order.
  std::string all(std::size_t(count) * 64, char(0x80));
  // The cut comes off the end: frames(2, 1) is 127 bytes, one whole frame and 63 bytes of the
  // next, which is what inputBreaksOff needs.
  return all.substr(0, all.size() - cut);
}

// Decides how the test builds the command line: for plan and order the document is written to
// doc.json and its path passed, after --retime for a plan and alone for an order; for arguments no
// file is written and args is used as it stands.
enum class Mode { plan, order, arguments };

// The cases fill this by position, so the order of the fields is part of every table below. A new
// field belongs at the end with a default, as the last five have, or the existing rows shift or
// stop compiling.
struct HostileCase {
  const char* name;
  Mode mode;
  std::string document;  // plan or order text; "{dir}" stands for the case's folder
  std::string input;
  // In these tables status 2 goes with a picture size that is not supported, and status 1 with the
  // other failures.
  int status;
  // Compared in full, not as a part of the output, so a change to the tool's wording has to be
  // made here too. "{dir}" is filled in here as in the document.
  std::string message;  // the failure line without its line feed; empty for success
  bool readerGone = false;
  // Passed on unchanged: "{dir}" is not filled in here, so a case in this mode cannot name a file
  // in its folder.
  std::vector<std::string> args = {};  // the whole command line, for Mode::arguments
  std::string inputPath = "";
  bool inputClosed = false;            // standard input closed, as by `<&-`
  std::int64_t addressSpaceBytes = 0;  // the address space the run may take; 0 for no limit
};

// Takes the text by value and edits that copy, so the case itself, shared and const, keeps its
// placeholders. The 5 is the length of "{dir}". The search starts from the front again after each
// replacement, so the folder's own path must not contain "{dir}", or the loop would not end.
std::string replaced(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

class HostileInputTest : public testing::TestWithParam<HostileCase> {};

// Sets up a folder, makes the images if the case needs them, writes the document, runs the tool
// once, then checks in turn the status, the failure line and the absence of out.raw.
TEST_P(HostileInputTest, EndsByItselfWithOneLine) {
  const auto& c = GetParam();
  const std::string dir = makeTempDirectory();
  // The images cost several ffmpeg runs, so they are made just for orders that name a.png; other
  // cases run without ffmpeg. An order that names, say, truncated.png for both images and never
  // a.png would find none of these files.
  const bool needsImages = c.mode == Mode::order && c.document.find("{dir}/a.png") != std::string::npos;
  if (needsImages) {
    // The skip leaves the test body at once, so a machine without ffmpeg reports these cases as
    // skipped, not as failed.
    if (runShell("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    // Asserted rather than expected, because truncated.png is cut from this file and nearly all
    // image orders name it as the good partner.
    ASSERT_EQ(runShell("ffmpeg -v error -f lavfi -i testsrc2=size=16x16 -frames:v 1 -y " + dir + "/a.png"),
              0);
    // The first 60 bytes hold the 8-byte PNG signature and the 25-byte header chunk, so the file
    // is recognised and states its size, but its picture data is cut off.
    writeFile(dir + "/truncated.png", readFile(dir + "/a.png").substr(0, 60));
    // A correct PNG signature followed by bytes that form no valid chunk: recognising the format
    // by its first bytes succeeds and decoding must fail.
    writeFile(dir + "/corrupt.png", "\x89PNG\r\n\x1a\n" + std::string(200, 'x'));
    // A folder under an image's name. It serves as an input that cannot be decoded and, in
    // outputIsFolder, as an output path that cannot be written.
    std::filesystem::create_directory(dir + "/folder.png");
    auto tiff = [&](const std::string& name, const TiffClaim& claim) {
      const auto bytes = tiffClaiming(claim);
      writeFile(dir + "/" + name, std::string(bytes.begin(), bytes.end()));
    };
    // Headers that lie about their layout, and an honest tiled file.
    tiff("giga-strip.tif", {.rowsPerStrip = 1u << 30});
    // This is 648 below 2^31, so the value still fits a signed 32-bit number, while multiplying it
    // by a row's bytes does not.
    tiff("endless-strip.tif", {.rowsPerStrip = 2147483000u});
    // The counterpart to the two strip files: its case expects status 0, so refusing TIFF files
    // altogether would not pass.
    tiff("tiled.tif", {.tileWidth = 16, .tileHeight = 16});
    // Images that claim far more than a 16 × 16 frame takes, files that name other files, a movie.
    writeFile(dir + "/screen.gif", textOf(gifClaiming(16384, 16384)));
    // 16384 × 16384 is 2^28 pixels; at 4 bytes each they would already fill the 1 GiB of address
    // space that imageOrder allows.
    writeFile(dir + "/interlaced.png", textOf(pngClaiming(16384, 16384, 16, 6, true)));
    // 16383 is the largest side a WebP file can state. At 4 bytes a pixel the picture takes
    // 1073610756 bytes, just 131068 short of 1 GiB, which leaves too little room for the rest of
    // the process.
    writeFile(dir + "/lossless.webp", textOf(webpLosslessClaiming(16383, 16383)));
    writeFile(dir + "/rows.exr", textOf(exrOf(
                                     4096, 16384, [](auto, auto, int) { return 0.25f; }, 16384 - 16)));
    // An ffmpeg concat script under a movie's name. The movie.mp4 it names is made below in the
    // same folder, so a refusal cannot come from a missing file.
    writeFile(dir + "/list.mp4", "ffconcat version 1.0\nfile movie.mp4\n");
    // An HLS playlist that names a.png by its full path. That image decodes well by itself, so
    // following the playlist could end in success, where the case expects a refusal that names the
    // playlist.
    writeFile(dir + "/playlist.mp4", "#EXTM3U\n#EXTINF:1,\n" + dir + "/a.png\n#EXT-X-ENDLIST\n");
    // A real movie of three frames, readable by ffmpeg; its case expects it to be refused as an
    // image all the same.
    ASSERT_EQ(
        runShell("ffmpeg -v error -f lavfi -i testsrc2=size=16x16 -frames:v 3 -y " + dir + "/movie.mp4"), 0);
  }
  std::vector<std::string> args = c.args;
  if (c.mode != Mode::arguments) {
    writeFile(dir + "/doc.json", replaced(c.document, dir));
    args = c.mode == Mode::plan ? std::vector<std::string>{"--retime", dir + "/doc.json"}
                                : std::vector<std::string>{dir + "/doc.json"};
  }
  // The options are copied one by one, so a new field in HostileCase has no effect until it is
  // passed on here.
  ToolOptions options;
  options.input = c.input;
  options.inputPath = c.inputPath;
  options.inputClosed = c.inputClosed;
  options.outputReaderGone = c.readerGone;
  options.timeoutSeconds = 60;
  options.addressSpaceBytes = c.addressSpaceBytes;
  const ToolRun run = runToolWith(args, options);

  // Checked first and fatally, so that a run that never ended is reported as hung and not as a
  // wrong status or a missing message.
  ASSERT_NE(run.status, timedOut) << "hung";
  EXPECT_EQ(run.status, c.status) << run.err;
  // Gathers what is left of standard error once the other lines are taken out. For "f 1\nStrom
  // endet mitten im Frame\n" the first line ends at 3, substr(0, 4) is dropped as progress, and
  // the second line, from 4 on, is kept with its line feed.
  std::string failureLines;
  for (std::size_t at = 0; at < run.err.size();) {
    const std::size_t end = run.err.find('\n', at);
    // The line keeps its line feed, so that the comparison below also notices a failure line that
    // lacks one. A last line without a line feed runs to the end of the text.
    const std::string line = run.err.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    // Progress lines, and the address sanitizer's note on a refused allocation, are not failures.
    const bool sanitizerNote =
        line.rfind("==", 0) == 0 && line.find("WARNING: AddressSanitizer") != std::string::npos;
    if (line.rfind("f ", 0) != 0 && !sanitizerNote) failureLines += line;
    // Moves past the line feed, or to the end of the text when there was none, so the loop
    // advances on every pass and stops.
    at = end == std::string::npos ? run.err.size() : end + 1;
  }
  // One comparison covers three rules: the wording, exactly one line, and the line feed at its
  // end. A successful run must leave nothing but progress lines.
  EXPECT_EQ(failureLines, c.message.empty() ? "" : replaced(c.message, dir) + "\n");
  // Looks at out.raw alone, so an order that expects failure should write there unless its output
  // path is the point of the case. In outputPathWithNul, a path cut at the NUL byte would create
  // out.raw and be caught here. The first.raw of lyingImageAfterAJob and the whole.raw of
  // readerGone are not looked at.
  if (c.mode == Mode::order && c.status != 0) {
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.raw")) << "partial output file left";
  }
}

// GoogleTest takes letters, digits and underscores in these names and wants them unique within one
// instantiation. The same name may return under another prefix, as readerGone does in Retiming,
// Pairs and Motion.
const auto caseName = [](const testing::TestParamInfo<HostileCase>& testCase) {
  return std::string(testCase.param.name);
};

const std::string deep = deeplyNested();
const std::string many = manyEntries();

// Several rows are pairs on either side of a limit. A width of 2^63 does not fit 64 signed bits
// and makes the plan unreadable, while `big`, 2^63 - 1, is read and fails later for memory. For
// frames of no bytes, source 2^63 - 2 is the last that exists, and `big` lies past the end. The
// second entry of negativeWidthFarSource steps back by one, to a frame the window still holds.
INSTANTIATE_TEST_SUITE_P(
    Documents, HostileInputTest,
    testing::Values(
        HostileCase{"deeplyNestedPlan", Mode::plan,
                    R"({"x": )" + deep + R"(, "width": 4, "height": 2, "zoom": 1, "frames": []})", "", 1,
                    "Plan nicht lesbar"},
        HostileCase{"deeplyNestedOrder", Mode::order, R"({"width": 4, "height": 2, "jobs": )" + deep + "}",
                    "", 1, "Auftrag nicht lesbar"},
        HostileCase{"veryLargePlan", Mode::plan, plan("4", "2", "1", many), frames(1), 0, ""},
        HostileCase{"planIsEndlessDevice",
                    Mode::arguments,
                    "",
                    "",
                    1,
                    "Plan nicht lesbar",
                    false,
                    {"--retime", "/dev/zero"}},
        HostileCase{"orderIsEndlessDevice",
                    Mode::arguments,
                    "",
                    "",
                    1,
                    "Aufruf: vantera-interp <auftrag.json>",
                    false,
                    {"/dev/zero"}},
        HostileCase{"planAfterByteOrderMark", Mode::plan,
                    "\xEF\xBB\xBF" + plan("4", "2", "1", entry("0", "0")), frames(1), 0, ""},
        HostileCase{"widthBeyond64Bits", Mode::plan, plan("9223372036854775808", "2", "1", ""), "", 1,
                    "Plan nicht lesbar"},
        HostileCase{"zoomBeyondDouble", Mode::plan, plan("4", "2", "1e999", ""), "", 1, "Plan nicht lesbar"},
        HostileCase{"frameBytesOverflow", Mode::plan, plan(big, "2", "1", entry("0", "0")), frames(1), 1,
                    "Kein Speicher für Bildpuffer"},
        HostileCase{"frameTooLargeToHold", Mode::plan, plan("1000000", "1000000", "1", entry("0", "0")),
                    frames(64), 1, "Kein Speicher für Bildpuffer"},
        // Memory for a frame follows the bytes that arrive: an input far shorter than the frame
        // ends as a cut frame, an empty one before the frame, without holding a frame first.
        HostileCase{"frameTooLargeInputShort", Mode::plan, plan("1000000", "1000000", "1", entry("0", "0")),
                    frames(1), 1, "Strom endet mitten im Frame"},
        HostileCase{"hugeFrameEmptyInput", Mode::plan, plan("30000", "30000", "1", entry("0", "0")), "", 1,
                    "Quelle endet vor Frame 0"},
        // Frames of no bytes: nothing to read, however far the plan jumps.
        HostileCase{"zeroWidthFarSource", Mode::plan, plan("0", "2", "1", entry("9223372036854775806", "0")),
                    "", 0, ""},
        HostileCase{"negativeWidthFarSource", Mode::plan,
                    plan("-64", "2", "1",
                         entry("9223372036854775806", "0") + ", " + entry("9223372036854775805", "0")),
                    "", 0, ""},
        HostileCase{"zeroWidthLastSource", Mode::plan, plan("0", "2", "1", entry(big, "0")), "", 1,
                    "Quelle endet vor Frame 9223372036854775807"},
        HostileCase{"zeroWidthFramed", Mode::plan, plan("0", "2", "1", entry("5", "0", "1.5")), "", 1,
                    "Kein Speicher für Bildpuffer"},
        HostileCase{"zeroWidthInterpolated", Mode::plan, plan("0", "2", "1", entry("5", "0.5")), "", 2,
                    "Bildgröße 0 x 2 wird nicht unterstützt"},
        HostileCase{"negativeWidthInterpolated", Mode::plan, plan("-64", "48", "1", entry("0", "0.5")),
                    frames(3), 2, "Bildgröße -64 x 48 wird nicht unterstützt"},
        HostileCase{"negativeSizeReadsEmptyFrames", Mode::plan, plan("-4", "2", "1", entry("0", "0")),
                    frames(1), 0, ""},
        HostileCase{"negativeSizeFramed", Mode::plan, plan("-4", "2", "2", entry("0", "0")), frames(1), 1,
                    "Kein Speicher für Bildpuffer"}),
    caseName);

// The indexes at both ends of the 64-bit range take different paths in source(): the highest reads
// the three frames and then meets the end, the lowest reads none and is reported as dropped. A
// phase of 1e300 is refused, while shifts and zooms of that size are accepted. In the readerGone
// rows the tool must report the failed write and end with status 1, not be killed by the broken
// pipe's signal.
INSTANTIATE_TEST_SUITE_P(
    Retiming, HostileInputTest,
    testing::Values(
        HostileCase{"highestIndex", Mode::plan, plan("4", "2", "1", entry(big, "0")), frames(3), 1,
                    "Quelle endet vor Frame 9223372036854775807"},
        HostileCase{"lowestIndex", Mode::plan, plan("4", "2", "1", entry("-9223372036854775808", "0")),
                    frames(3), 1, "Frame -9223372036854775808 ist schon verworfen"},
        HostileCase{"highestIndexInterpolated", Mode::plan, plan("4", "2", "1", entry(big, "0.5")), frames(3),
                    1, "Quelle endet vor Frame 9223372036854775807"},
        HostileCase{"hugePhase", Mode::plan, plan("4", "2", "1", entry("0", "1e300")), frames(3), 1,
                    "Parameter für Frame 0 ungültig"},
        HostileCase{"tinyPhase", Mode::plan, plan("4", "2", "1", entry("0", "1e-300")), frames(3), 0, ""},
        HostileCase{"hugeZoomAndShift", Mode::plan,
                    plan("4", "2", "1e300", entry("0", "0", "1e308", "-1e308")), frames(3), 0, ""},
        HostileCase{"hugeShiftInterpolated", Mode::plan,
                    plan("4", "2", "1", entry("0", "0.5", "-1e300", "1e300")), frames(3), 0, ""},
        HostileCase{"inputBreaksOff", Mode::plan,
                    plan("4", "2", "1", entry("0", "0") + ", " + entry("1", "0")), frames(2, 1), 1,
                    "Strom endet mitten im Frame"},
        HostileCase{"inputIsEmptyDevice",
                    Mode::plan,
                    plan("4", "2", "1", entry("0", "0")),
                    "",
                    1,
                    "Quelle endet vor Frame 0",
                    false,
                    {},
                    "/dev/null"},
        HostileCase{"inputIsFolder",
                    Mode::plan,
                    plan("4", "2", "1", entry("0", "0")),
                    "",
                    1,
                    "Eingabe nicht lesbar",
                    false,
                    {},
                    "/"},
        HostileCase{"inputClosed",
                    Mode::plan,
                    plan("4", "2", "1", entry("0", "0.5")),
                    "",
                    1,
                    "Eingabe nicht lesbar",
                    false,
                    {},
                    "",
                    true},
        HostileCase{"readerGone", Mode::plan,
                    plan("4", "2", "1.5", entry("0", "0") + ", " + entry("0", "0.5")), frames(2), 1,
                    "Ausgabe nicht geschrieben", true},
        HostileCase{"readerGoneStraight", Mode::plan, plan("4", "2", "1", entry("0", "0")), frames(2), 1,
                    "Ausgabe nicht geschrieben", true}),
    caseName);

// The one size given to order() serves as width and height, as "0 x 0" shows. A doubled backslash
// here leaves a JSON escape in the document: "\\n" becomes a real line feed in the path, and the
// message must show it as the four characters \x0A. Writing to /dev/full fails as on a full disk,
// though opening it works. The order in lyingImageAfterAJob is written out because it needs two
// jobs.
INSTANTIATE_TEST_SUITE_P(
    Pairs, HostileInputTest,
    testing::Values(
        HostileCase{"imageIsFolder", Mode::order,
                    order("16", "{dir}/folder.png", "{dir}/a.png", "0.5", "{dir}/out.raw"), "", 1,
                    "Bild nicht lesbar: {dir}/folder.png"},
        HostileCase{"imageIsDevice", Mode::order,
                    order("16", "{dir}/a.png", "/dev/zero", "0.5", "{dir}/out.raw"), "", 1,
                    "Bild nicht lesbar: /dev/zero"},
        HostileCase{"imageTruncated", Mode::order,
                    order("16", "{dir}/a.png", "{dir}/truncated.png", "0.5", "{dir}/out.raw"), "", 1,
                    "Bild nicht lesbar: {dir}/truncated.png"},
        HostileCase{"imageCorrupt", Mode::order,
                    order("16", "{dir}/corrupt.png", "{dir}/a.png", "0.5", "{dir}/out.raw"), "", 1,
                    "Bild nicht lesbar: {dir}/corrupt.png"},
        HostileCase{"imageStripOfAGigaRow", Mode::order,
                    order("16", "{dir}/a.png", "{dir}/giga-strip.tif", "0.5", "{dir}/out.raw"), "", 1,
                    "Bild nicht lesbar: {dir}/giga-strip.tif"},
        HostileCase{"imageStripRowsNear31Bits", Mode::order,
                    order("16", "{dir}/endless-strip.tif", "{dir}/a.png", "0.5", "{dir}/out.raw"), "", 1,
                    "Bild nicht lesbar: {dir}/endless-strip.tif"},
        HostileCase{"imageTiled", Mode::order,
                    order("16", "{dir}/tiled.tif", "{dir}/a.png", "0.5", "{dir}/out.raw"), "", 0, ""},
        // Jobs before the lying file are done and reported; the run then ends with one line.
        HostileCase{"lyingImageAfterAJob", Mode::order,
                    R"({"width": 16, "height": 16, "jobs": [
                                    {"a": "{dir}/a.png", "b": "{dir}/a.png", "phases": [0.5], "out": "{dir}/first.raw"},
                                    {"a": "{dir}/a.png", "b": "{dir}/giga-strip.tif", "phases": [0.5],
                                     "out": "{dir}/out.raw"}]})",
                    "", 1, "Bild nicht lesbar: {dir}/giga-strip.tif"},
        HostileCase{"outputFolderMissing", Mode::order,
                    order("16", "{dir}/a.png", "{dir}/a.png", "0.5", "{dir}/missing/out.raw"), "", 1,
                    "Bild nicht geschrieben: {dir}/missing/out.raw"},
        HostileCase{"outputIsFolder", Mode::order,
                    order("16", "{dir}/a.png", "{dir}/a.png", "0.5", "{dir}/folder.png"), "", 1,
                    "Bild nicht geschrieben: {dir}/folder.png"},
        HostileCase{"outputDeviceFull", Mode::order,
                    order("16", "{dir}/a.png", "{dir}/a.png", "0.5", "/dev/full"), "", 1,
                    "Bild nicht geschrieben: /dev/full"},
        HostileCase{"hugePhaseInOrder", Mode::order,
                    order("16", "{dir}/a.png", "{dir}/a.png", "1e300", "{dir}/out.raw"), "", 1,
                    "Parameter für Auftrag 0 ungültig"},
        HostileCase{"readerGone", Mode::order,
                    order("16", "{dir}/a.png", "{dir}/a.png", "0.5", "{dir}/whole.raw"), "", 1,
                    "Ausgabe nicht geschrieben", true},
        // Control characters in a path are escaped, so that the failure stays one line.
        HostileCase{"imagePathWithLineFeed", Mode::order,
                    order("16", "{dir}/a.png", "{dir}/new\\nline.png", "0.5", "{dir}/out.raw"), "", 1,
                    "Bild nicht lesbar: {dir}/new\\x0Aline.png"},
        HostileCase{"outputPathWithLineFeed", Mode::order,
                    order("16", "{dir}/a.png", "{dir}/a.png", "0.5", "{dir}/new\\nline/out.raw"), "", 1,
                    "Bild nicht geschrieben: {dir}/new\\x0Aline/out.raw"},
        HostileCase{"outputPathWithNul", Mode::order,
                    order("16", "{dir}/a.png", "{dir}/a.png", "0.5", "{dir}/out.raw\\u0000.txt"), "", 1,
                    "Bild nicht geschrieben: {dir}/out.raw\\x00.txt"},
        HostileCase{"zeroSize", Mode::order, order("0", "{dir}/a.png", "{dir}/a.png", "0.5", "{dir}/out.raw"),
                    "", 2, "Bildgröße 0 x 0 wird nicht unterstützt"},
        HostileCase{"negativeSize", Mode::order,
                    order("-64", "{dir}/a.png", "{dir}/a.png", "0.5", "{dir}/out.raw"), "", 2,
                    "Bildgröße -64 x -64 wird nicht unterstützt"},
        HostileCase{"sizeBeyondService", Mode::order,
                    order(big, "{dir}/a.png", "{dir}/a.png", "0.5", "{dir}/out.raw"), "", 2,
                    "Bildgröße 9223372036854775807 x 9223372036854775807 wird nicht unterstützt"}),
    caseName);

// An order of 16 × 16 frames from `a` and `b` that may take 1 GiB of address space, far less than
// what the images claim.
HostileCase imageOrder(const char* name, const std::string& a, const std::string& b, int status,
                       const std::string& message) {
  // Fills the fields up to the message by position and leaves the others at their defaults. The
  // size is always 16 and the output out.raw, so the check for a partial file applies to these
  // cases too.
  HostileCase c{name, Mode::order, order("16", a, b, "0.5", "{dir}/out.raw"), "", status, message};
  // The limit counts address space, so a large buffer that is reserved but never touched goes
  // against it as well.
  c.addressSpaceBytes = std::int64_t(1) << 30;
  return c;
}

// A large claim alone is no ground for refusal: the GIF with a 16384 × 16384 screen and the tall
// EXR must succeed within the limit, while the interlaced PNG and the lossless WebP must fail with
// the usual line. For the list and the playlist, the message names the file given in the order,
// not the one it points to.
INSTANTIATE_TEST_SUITE_P(
    Images, HostileInputTest,
    testing::Values(imageOrder("gifScreenOfGigapixels", "{dir}/screen.gif", "{dir}/a.png", 0, ""),
                    imageOrder("exrOfGigapixelsWithTheKeptRowsThere", "{dir}/a.png", "{dir}/rows.exr", 0, ""),
                    imageOrder("interlacedPngOfGigapixels", "{dir}/a.png", "{dir}/interlaced.png", 1,
                               "Bild nicht lesbar: {dir}/interlaced.png"),
                    imageOrder("losslessWebpBeyondTheBudget", "{dir}/lossless.webp", "{dir}/a.png", 1,
                               "Bild nicht lesbar: {dir}/lossless.webp"),
                    imageOrder("concatListNamedAsMovie", "{dir}/a.png", "{dir}/list.mp4", 1,
                               "Bild nicht lesbar: {dir}/list.mp4"),
                    imageOrder("playlistNamingAnAbsolutePath", "{dir}/playlist.mp4", "{dir}/a.png", 1,
                               "Bild nicht lesbar: {dir}/playlist.mp4"),
                    imageOrder("movie", "{dir}/a.png", "{dir}/movie.mp4", 1,
                               "Bild nicht lesbar: {dir}/movie.mp4")),
    caseName);

// Frames here have 4 bytes a pixel, not the 8 of the plans above. So partialFrame sends 127 bytes,
// a whole 4 × 4 frame of 64 and 63 of the next; tinyFrames sends five frames of one pixel;
// readerGone sends three of 16 bytes. In frameBytesOverflow the size in bytes exceeds 64 bits, and
// the run must fail for memory, not report a cut frame.
INSTANTIATE_TEST_SUITE_P(
    Motion, HostileInputTest,
    testing::Values(
        HostileCase{"partialFrame",
                    Mode::arguments,
                    "",
                    std::string(4 * 4 * 4 * 2 - 1, 'x'),
                    1,
                    "Strom endet mitten im Frame",
                    false,
                    {"--motion", "4", "4"}},
        HostileCase{"frameBytesOverflow",
                    Mode::arguments,
                    "",
                    "abcd",
                    1,
                    "Kein Speicher für Bildpuffer",
                    false,
                    {"--motion", big, big}},
        HostileCase{"inputIsFolder",
                    Mode::arguments,
                    "",
                    "",
                    1,
                    "Eingabe nicht lesbar",
                    false,
                    {"--motion", "4", "4"},
                    "/"},
        HostileCase{"inputClosed",
                    Mode::arguments,
                    "",
                    "",
                    1,
                    "Eingabe nicht lesbar",
                    false,
                    {"--motion", "4", "4"},
                    "",
                    true},
        HostileCase{
            "tinyFrames", Mode::arguments, "", std::string(4 * 5, 'x'), 0, "", false, {"--motion", "1", "1"}},
        HostileCase{"readerGone",
                    Mode::arguments,
                    "",
                    std::string(2 * 2 * 4 * 3, 'x'),
                    1,
                    "Ausgabe nicht geschrieben",
                    true,
                    {"--motion", "2", "2"}}),
    caseName);

}  // namespace
}  // namespace vantera
