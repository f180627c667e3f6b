/*
 * Holds every fault to its exact sentence and exit status. Each case names a fault, the details to
 * fill in and the whole Failure expected; one parametrised test builds the failure and compares
 * both fields at once. The expected texts are written out here rather than taken from the table,
 * so a change to the table alone fails the test.
 */
#include "base/failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/case_name_testonly.h"

namespace vantera {
namespace {

// One case; `details` stands in the order of the sentence's places, and `name` becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct SentenceCase {
  const char* name;
  Fault fault;
  std::vector<std::string> details;
  Failure expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SentenceCase. Reports then show the case's name instead of the bytes of the record.
void PrintTo(const SentenceCase& c, std::ostream* os) { *os << c.name; }
class SentenceTest : public testing::TestWithParam<SentenceCase> {};

// Each fault's line and status, byte for byte as the host reads them.
TEST_P(SentenceTest, IsTheLineTheHostExpects) {
  const auto& c = GetParam();
  // These views point into the case's own strings, which outlive the call.
  const std::vector<std::string_view> d(c.details.begin(), c.details.end());
  // An initializer list has its length fixed where it is written, so a vector cannot be passed on
  // and each count needs its own branch. A case with three details would lose the third here.
  const Failure made = d.empty()       ? fault(c.fault)
                       : d.size() == 1 ? fault(c.fault, {d[0]})
                                       : fault(c.fault, {d[0], d[1]});
  EXPECT_EQ(made, c.expected);
}

// Some details probe the filling itself: "{}" and "a b/{}.png" must come through untouched, and an
// empty path leaves the sentence ending in a space. 9223372036854775808, one more than a signed
// 64-bit integer holds, shows that an index is passed on as text.
INSTANTIATE_TEST_SUITE_P(
    Faults, SentenceTest,
    testing::Values(
        SentenceCase{"usage", Fault::usage, {}, {1, "Aufruf: vantera-interp <auftrag.json>"}},
        SentenceCase{
            "motionUsage", Fault::motionUsage, {}, {1, "Aufruf: vantera-interp --motion <breite> <höhe>"}},
        SentenceCase{"orderUnreadable", Fault::orderUnreadable, {}, {1, "Auftrag nicht lesbar"}},
        SentenceCase{"planUnreadable", Fault::planUnreadable, {}, {1, "Plan nicht lesbar"}},
        SentenceCase{"interpolationUnavailable",
                     Fault::interpolationUnavailable,
                     {},
                     {2, "Bildinterpolation von macOS nicht verfügbar"}},
        SentenceCase{"sizeUnsupported",
                     Fault::sizeUnsupported,
                     {"1920", "-3"},
                     {2, "Bildgröße 1920 x -3 wird nicht unterstützt"}},
        SentenceCase{"sessionNotStarted",
                     Fault::sessionNotStarted,
                     {"Es läuft keine Sitzung."},
                     {1, "Sitzung nicht gestartet: Es läuft keine Sitzung."}},
        SentenceCase{"parametersInvalid",
                     Fault::parametersInvalid,
                     {"Frame 17"},
                     {1, "Parameter für Frame 17 ungültig"}},
        SentenceCase{"interpolationFailed",
                     Fault::interpolationFailed,
                     {"Auftrag 3", "{}"},
                     {1, "Interpolation fehlgeschlagen bei Auftrag 3: {}"}},
        SentenceCase{
            "imageUnreadable", Fault::imageUnreadable, {"a b/{}.png"}, {1, "Bild nicht lesbar: a b/{}.png"}},
        SentenceCase{"imageNotWritten", Fault::imageNotWritten, {""}, {1, "Bild nicht geschrieben: "}},
        SentenceCase{"noMemory", Fault::noMemory, {}, {1, "Kein Speicher für Bildpuffer"}},
        SentenceCase{"bufferUnreadable", Fault::bufferUnreadable, {}, {1, "Bildpuffer nicht lesbar"}},
        SentenceCase{"streamBreaksOff", Fault::streamBreaksOff, {}, {1, "Strom endet mitten im Frame"}},
        SentenceCase{"inputUnreadable", Fault::inputUnreadable, {}, {1, "Eingabe nicht lesbar"}},
        SentenceCase{"outputNotWritten", Fault::outputNotWritten, {}, {1, "Ausgabe nicht geschrieben"}},
        SentenceCase{"noInterpolation", Fault::noInterpolation, {}, {1, "Keine Interpolation eingerichtet"}},
        SentenceCase{"sourceEnds",
                     Fault::sourceEnds,
                     {"9223372036854775808"},
                     {1, "Quelle endet vor Frame 9223372036854775808"}},
        SentenceCase{"frameDropped", Fault::frameDropped, {"-1"}, {1, "Frame -1 ist schon verworfen"}},
        SentenceCase{"vision", Fault::vision, {"OpenCV"}, {1, "Vision: OpenCV"}},
        SentenceCase{"noFlow", Fault::noFlow, {"4"}, {1, "Kein optischer Fluss bei Frame 4"}}),
    caseName);

}  // namespace
}  // namespace vantera
