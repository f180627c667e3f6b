/*
 * Tests the command line at two levels. parseSizeArgument and oneLine are called directly, while
 * the modes are run through runTool and judged by exit status, standard output and standard error.
 * The table of wrong calls fixes which message each mistake gives, so a change in the order of
 * checks in dispatch shows up here. The remaining tests cover the probe, the version, the help
 * text and the accepted spellings of a size.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>
#include <limits>

#include "cli/fail.h"
#include "support/tool_testonly.h"

namespace vantera {
namespace {

struct SizeCase {
  const char* text;
  std::optional<std::int64_t> value;
};
class SizeArgumentTest : public testing::TestWithParam<SizeCase> {};
TEST_P(SizeArgumentTest, ParsesSignAndAsciiDigitsOnly) {
  EXPECT_EQ(parseSizeArgument(GetParam().text), GetParam().value) << GetParam().text;
}
// The two 19-digit limits must parse and the value one above the maximum must not, which pins the
// overflow check at its exact edge. The last text is a digit outside ASCII, whose UTF-8 bytes all
// fall outside '0' to '9'.
INSTANTIATE_TEST_SUITE_P(
    Texts, SizeArgumentTest,
    testing::Values(SizeCase{"64", 64}, SizeCase{"+64", 64}, SizeCase{"048", 48}, SizeCase{"-5", -5},
                    SizeCase{"0", 0},
                    SizeCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                    SizeCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                    SizeCase{"9223372036854775808", std::nullopt}, SizeCase{"64x", std::nullopt},
                    SizeCase{" 64", std::nullopt}, SizeCase{"", std::nullopt}, SizeCase{"+", std::nullopt},
                    SizeCase{"-", std::nullopt}, SizeCase{"+-1", std::nullopt}, SizeCase{"٤", std::nullopt}));

// Written out here instead of taken from the tool's sources, so a changed message fails the tests.
const std::string usage = "Aufruf: vantera-interp <auftrag.json>\n";
const std::string motionUsage = "Aufruf: vantera-interp --motion <breite> <höhe>\n";

struct DispatchCase {
  const char* name;
  // The arguments after the program path, which dispatch sees as element 0.
  std::vector<std::string> args;
  int status;
  std::string err;
};
class DispatchTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, EndsWithItsStatusAndOneLine) {
  const auto& c = GetParam();
  const std::string dir = makeTempDirectory();
  // Well-formed JSON with a width that is no whole number, so the file is read and the decoding
  // fails.
  writeFile(dir + "/bad.json", R"({"width": 2.5, "height": 2, "jobs": []})");
  // Has no "zoom", a key the help text calls required, and an empty list of frames.
  writeFile(dir + "/plan.json", R"({"width": 2, "height": 2, "frames": []})");
  // The cases name their files without a folder, so the run is given the folder they were written
  // to.
  const ToolRun run = runTool(c.args, "", dir);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, c.err);
  // Standard output carries results for the host, so a failed call must leave it empty.
  EXPECT_EQ(run.out, "");
}

// Cases that look alike take different paths. "missing.json" alone gives the usage line, but after
// --retime it gives the plan's message. "--retime" alone is tried as an order file, and "--help"
// after --retime as a plan file. A wrong size gives the motion usage, but a missing one gives the
// general usage, because the argument count no longer matches.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DispatchTest,
    testing::Values(DispatchCase{"none", {}, 1, usage}, DispatchCase{"four", {"a", "b", "c", "d"}, 1, usage},
                    DispatchCase{"checkWithMore", {"--check", "x"}, 1, usage},
                    DispatchCase{"missingOrder", {"missing.json"}, 1, usage},
                    DispatchCase{"directoryOrder", {"."}, 1, usage},
                    DispatchCase{"badOrder", {"bad.json"}, 1, "Auftrag nicht lesbar\n"},
                    DispatchCase{"retimeAlone", {"--retime"}, 1, usage},
                    DispatchCase{"missingPlan", {"--retime", "missing.json"}, 1, "Plan nicht lesbar\n"},
                    DispatchCase{"badPlan", {"--retime", "plan.json"}, 1, "Plan nicht lesbar\n"},
                    DispatchCase{"motionOneNumber", {"--motion", "64"}, 1, usage},
                    DispatchCase{"motionZeroHeight", {"--motion", "64", "0"}, 1, motionUsage},
                    DispatchCase{"motionNegative", {"--motion", "-5", "4"}, 1, motionUsage},
                    DispatchCase{"motionSuffix", {"--motion", "64x", "4"}, 1, motionUsage},
                    DispatchCase{"motionBlank", {"--motion", " 64", "4"}, 1, motionUsage},
                    DispatchCase{"motionEmpty", {"--motion", "", "4"}, 1, motionUsage},
                    DispatchCase{"motionSign", {"--motion", "+", "4"}, 1, motionUsage},
                    DispatchCase{"motionTooLarge", {"--motion", "9223372036854775808", "4"}, 1, motionUsage},
                    DispatchCase{"wrongOption", {"--retimer", "x"}, 1, usage},
                    DispatchCase{"motionCase", {"--Motion", "4", "4"}, 1, usage},
                    DispatchCase{"helpWithMore", {"--help", "x"}, 1, usage},
                    DispatchCase{"versionWithMore", {"--version", "x"}, 1, usage},
                    DispatchCase{"helpCase", {"--Help"}, 1, usage},
                    DispatchCase{"shortHelp", {"-h"}, 1, usage},
                    DispatchCase{"helpAsPlan", {"--retime", "--help"}, 1, "Plan nicht lesbar\n"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(Dispatch, ProbeAnswersOnStandardOutput) {
  const ToolRun run = runTool({"--check"});
  EXPECT_EQ(run.err, "");
  // Either answer passes, since availability is not presumed; what must hold is that text and
  // status agree.
  if (run.status == 0) {
    EXPECT_EQ(run.out, "ok\n");
  } else {
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "nicht unterstützt\n");
  }
}

TEST(Dispatch, ProbeFailsWhenItsAnswerCannotBeWritten) {
  ToolOptions options;
  options.outputReaderGone = true;
  const ToolRun run = runToolWith({"--check"}, options);
  // The failed write takes precedence: the status is 1 whether the answer would have been 0 or 2.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Ausgabe nicht geschrieben\n");
}

struct OneLineCase {
  const char* name;
  std::string message;
  std::string line;
};
class OneLineTest : public testing::TestWithParam<OneLineCase> {};
TEST_P(OneLineTest, WritesControlCharactersAsEscapes) {
  EXPECT_EQ(oneLine(GetParam().message), GetParam().line);
}
// The NUL case passes its length, 27, because construction from a plain literal would stop at the
// embedded NUL. The last case shows that a backslash is not escaped, so the output cannot always
// be turned back into the message.
INSTANTIATE_TEST_SUITE_P(
    Messages, OneLineTest,
    testing::Values(OneLineCase{"plain", "Bild nicht lesbar: a b/ü.png", "Bild nicht lesbar: a b/ü.png"},
                    OneLineCase{"lineFeed", "Bild nicht lesbar: a\nb", "Bild nicht lesbar: a\\x0Ab"},
                    OneLineCase{"nul", std::string("Bild nicht geschrieben: a\0b", 27),
                                "Bild nicht geschrieben: a\\x00b"},
                    OneLineCase{"returnTabDelete", "x\r\t\x7f\x1f", "x\\x0D\\x09\\x7F\\x1F"},
                    OneLineCase{"backslashKept", "a\\x0A", "a\\x0A"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(Dispatch, VersionIsTheProjectVersion) {
  const ToolRun run = runTool({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The test is built with the same macro as the tool; differing definitions in the two builds
  // would fail here.
  EXPECT_EQ(run.out, "vantera-interp " VANTERA_VERSION "\n");
}

TEST(Dispatch, HelpNamesEveryCallDocumentAndFrameFormat) {
  const ToolRun run = runTool({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The call lines include their line feed, so each must end right after its arguments.
  for (const char* expected : {"vantera-interp ORDER.json\n", "vantera-interp --retime PLAN.json\n",
                               "vantera-interp --motion WIDTH HEIGHT\n", "vantera-interp --check\n",
                               "--help | --version", R"("phases")", R"("out")", R"("zoom")", R"("src")",
                               R"("tx")", "RGBA16", "BGRA8", "rgba64le", "bgra"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
  }
  // It has to fit a terminal without wrapping.
  for (std::size_t at = 0; at < run.out.size();) {
    const std::size_t end = run.out.find('\n', at);
    // Text without a final line feed fails here; going on would set the next start from npos.
    ASSERT_NE(end, std::string::npos);
    const std::string line = run.out.substr(at, end - at);
    // size() counts bytes, and "ü" takes two in UTF-8 but one column, hence the 1 taken off. That
    // corrects for one "ü" a line and for no other non-ASCII character.
    EXPECT_LT(line.size() - (line.find("ü") == std::string::npos ? 0 : 1), 80u) << line;
    at = end + 1;
  }
}

TEST(Dispatch, MotionAcceptsSignsAndLeadingZeros) {
  // "+64" and "048" must parse to the same 64 and 48. Standard input is empty, so this also shows
  // that a stream without frames is a success.
  for (const auto& args : {std::vector<std::string>{"--motion", "64", "48"}, {"--motion", "+64", "048"}}) {
    const ToolRun run = runTool(args, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace vantera
