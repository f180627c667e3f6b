/*
 * Feeds JSON text to decodePlan and decodeOrder and checks either the whole decoded record or that
 * nothing is returned. Accepted documents pin down how keys, numbers, strings and a leading
 * byte-order mark are read; the parameterised suites of rejected ones mostly break a single rule
 * each, so a failure points at that rule. The texts are passed in memory, so readDocument and its
 * size limit play no part here.
 */
#include "documents/documents.h"

#include <gtest/gtest.h>
#include <limits>

namespace vantera {
namespace {

// The unknown keys sit before, between and after the required ones, so the decoder has to walk
// past a nested value and still find its place. The negative `src` is accepted because decoding
// checks types, not ranges.
TEST(DecodePlan, DecodesEveryFieldAndIgnoresOtherKeys) {
  const auto plan = decodePlan(R"({"extra": {"deep": [1, "x", null, true]}, "width": 64, "height": 48,
      "zoom": 2, "frames": [{"src": 3, "phase": 0.25, "tx": -1.5, "ty": 1e-3, "note": "x"},
                            {"src": -1, "phase": 0, "tx": 0, "ty": 0}]})");
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, (RetimePlan{64, 48, 2.0, {{3, 0.25, -1.5, 1e-3}, {-1, 0, 0, 0}}}));
}

// Keys are compared as they read once unescaped, whether written plainly or with escapes.
struct KeyCase {
  // `key` is pasted between quotes as JSON source, so a backslash in it reaches the parser as an
  // escape. `isSrc` tells whether the result reads "src".
  const char* name;
  const char* key;
  bool isSrc;
};
class PlanKeyTest : public testing::TestWithParam<KeyCase> {};
// Two documents are needed per key. In the first the real "src" follows and must win with 3,
// whether the tested key is a repeat or an ignored one; the second shows which of the two it was.
TEST_P(PlanKeyTest, MatchesTheUnescapedKey) {
  const std::string json = std::string(R"({"width": 4, "height": 2, "zoom": 1, "frames": [{")") +
                           GetParam().key + R"(": 7, "src": 3, "phase": 0, "tx": 0, "ty": 0}]})";
  const auto plan = decodePlan(json);
  ASSERT_TRUE(plan) << json;
  // The last of repeated keys counts: a key that reads "src" comes before the real one.
  EXPECT_EQ(plan->frames[0].src, 3) << json;
  // Here the tested key is the only possible source of `src`: if it reads "src" the frame gets 7,
  // otherwise the required field is missing and the whole plan is refused.
  const std::string alone = std::string(R"({"width": 4, "height": 2, "zoom": 1, "frames": [{"phase": 0, ")") +
                            GetParam().key + R"(": 7, "tx": 0, "ty": 0}]})";
  const auto single = decodePlan(alone);
  EXPECT_EQ(bool(single), GetParam().isSrc) << alone;
  if (single) {
    EXPECT_EQ(single->frames[0].src, 7);
  }
}
// The escapes stand at the start, in the middle and at the end because fieldKey stops at the first
// backslash and leaves the rest to the parser. In quoteInside the escaped quote must not be taken
// for the end of the key.
INSTANTIATE_TEST_SUITE_P(Keys, PlanKeyTest,
                         testing::Values(KeyCase{"plain", "src", true},
                                         KeyCase{"escaped", R"(\u0073rc)", true},
                                         KeyCase{"escapedLast", R"(sr\u0063)", true},
                                         KeyCase{"longer", "srcx", false}, KeyCase{"shorter", "sr", false},
                                         KeyCase{"quoteInside", R"(s\"rc)", false},
                                         KeyCase{"slashEscaped", R"(src\/)", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The two extremes are written as plain integers and must stay exact: through a double the maximum
// would round up to 2^63 and be refused. `zoom` is 2^64, too large for any 64-bit integer, yet
// fine for a real field.
TEST(DecodePlan, WholeNumbersCoverTheSigned64BitRange) {
  const auto plan = decodePlan(R"({"width": 9223372036854775807, "height": -9223372036854775808,
      "zoom": 18446744073709551616, "frames": [{"src": 2.0, "phase": 1, "tx": 2e0, "ty": -0.0}]})");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->width, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(plan->height, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(plan->zoom, 18446744073709551616.0);
  EXPECT_EQ(plan->frames[0].src, 2);
}

// Long mantissas are read in full: their value decides, never a truncated one.
TEST(DecodePlan, WholeNumbersWithLongMantissasKeepTheirValue) {
  const auto plan = decodePlan(R"({"width": 2.0000000000000000000000, "height": 1234567890123456789.0,
      "zoom": 1, "frames": [{"src": -9223372036854775808.00000000000000000000, "phase": 0, "tx": 0, "ty": 0}]})");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->width, 2);
  // The trailing ".0" sends this number through a double, where neighbouring values are 256 apart
  // at this size, so 1234567890123456789 comes out as 1234567890123456768.
  EXPECT_EQ(plan->height, 1234567890123456768);
  EXPECT_EQ(plan->frames[0].src, std::numeric_limits<std::int64_t>::min());
}

class RejectedPlanTest : public testing::TestWithParam<const char*> {};
TEST_P(RejectedPlanTest, IsNotAPlan) { EXPECT_EQ(decodePlan(GetParam()), std::nullopt) << GetParam(); }
// The first case leaves `zoom` out, and its default of 1 does not stand in for the key.
// 9223372036854775807.5 rounds to 2^63 as a double, just past the range, and 1e400 has no finite
// value. The cases with "junk", "bad", "x" and "q" have every required key; they fail because
// ignored values are checked as JSON too.
INSTANTIATE_TEST_SUITE_P(
    Documents, RejectedPlanTest,
    testing::Values(
        R"({"width": 4, "height": 4, "frames": []})",
        R"({"width": 4, "height": 4, "zoom": 1, "frames": [{"src": 0, "phase": null, "tx": 0, "ty": 0}]})",
        R"({"width": 4, "height": 4, "zoom": 1, "frames": [{"src": 2.5, "phase": 0, "tx": 0, "ty": 0}]})",
        R"({"width": "4", "height": 4, "zoom": 1, "frames": []})",
        R"({"Width": 4, "height": 4, "zoom": 1, "frames": []})",
        R"({"width": 9223372036854775808, "height": 4, "zoom": 1, "frames": []})",
        R"({"width": 9223372036854775807.5, "height": 4, "zoom": 1, "frames": []})",
        R"({"width": 2.5000000000000000000000, "height": 4, "zoom": 1, "frames": []})",
        R"({"width": -9223372036854775809, "height": 4, "zoom": 1, "frames": []})",
        R"({"width": 4, "height": 4, "zoom": 1e400, "frames": []})",
        R"({"width": 4, "height": 4, "zoom": true, "frames": []})",
        R"({"width": 4, "height": 4, "zoom": 1, "frames": [[]]})",
        R"({"width": 4, "height": 4, "zoom": 1, "frames": {}})",
        R"({"width": 4, "height": 4, "zoom": 1, "frames": []} trailing)",
        R"({"width": 4, "height": 4, "zoom": 1, "frames": [], "junk": tru})",
        R"({"width": 4, "height": 4, "zoom": 1, "frames": [], "junk": [1,}})",
        R"([{"width": 4, "height": 4, "zoom": 1, "frames": []}])", "", "{",
        R"({"width": 4, "height": 4, "zoom": 1, "frames": [], "bad": "\x"})",
        R"({"width": 4, "height": 4, "zoom": 1, "frames": [], "x": [nul]})",
        R"({"width": 4, "height": 4, "zoom": 1, "frames": [{"src": 0, "phase": 0, "tx": 0, "ty": 0, "q": nul}]})"));

TEST(DecodePlan, DeeplyNestedIgnoredValuesAreRefusedNotOverflowed) {
  // The brackets balance, so depth is the only objection. The value of "x" starts at depth 0 and
  // validate refuses anything deeper than 256, long before 100000 nested calls could use up the
  // stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(decodePlan(R"({"width": 1, "height": 1, "zoom": 1, "frames": [], "x": )" + deep + "}"),
            std::nullopt);
}

TEST(DecodeOrder, DecodesJobsAndPhases) {
  const auto order = decodeOrder(R"({"width": 4, "height": 2, "jobs": [
      {"a": "a.png", "b": "b.png", "phases": [1, 0.5, -2], "out": "o.raw", "x": 1},
      {"a": "", "b": "\u00fc", "phases": [], "out": "p"}], "more": null})");
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (Order{4, 2, {{"a.png", "b.png", {1.0, 0.5, -2.0}, "o.raw"}, {"", "ü", {}, "p"}}}));
  // An empty array still satisfies the required key, giving an order without jobs.
  EXPECT_EQ(decodeOrder(R"({"width": 1, "height": 1, "jobs": []})")->jobs.size(), 0u);
}

// Some JSON writers start the text with a UTF-8 byte-order mark; only that one mark, once and
// first, is passed over.
TEST(DecodeDocuments, AcceptOneLeadingUtf8ByteOrderMark) {
  // These three bytes are skipped before parsing, so both decoders must give the same result as
  // without them.
  const std::string bom = "\xEF\xBB\xBF";
  const auto plan = decodePlan(bom + R"({"width": 4, "height": 2, "zoom": 1, "frames": []})");
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, (RetimePlan{4, 2, 1.0, {}}));
  const auto order = decodeOrder(bom + R"({"width": 4, "height": 2, "jobs": []})");
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (Order{4, 2, {}}));
}

class MisplacedByteOrderMarkTest : public testing::TestWithParam<std::string> {};
TEST_P(MisplacedByteOrderMarkTest, IsNotAPlan) { EXPECT_EQ(decodePlan(GetParam()), std::nullopt); }
// In turn: a second mark left in front of the brace, a space before the mark, a mark after the
// root value, a mark cut to two bytes, the UTF-16 mark, and a mark with no JSON behind it.
INSTANTIATE_TEST_SUITE_P(
    Documents, MisplacedByteOrderMarkTest,
    testing::Values(
        std::string("\xEF\xBB\xBF\xEF\xBB\xBF{\"width\": 4, \"height\": 2, \"zoom\": 1, \"frames\": []}"),
        std::string(" \xEF\xBB\xBF{\"width\": 4, \"height\": 2, \"zoom\": 1, \"frames\": []}"),
        std::string("{\"width\": 4, \"height\": 2, \"zoom\": 1, \"frames\": []}\xEF\xBB\xBF"),
        std::string("\xEF\xBB{\"width\": 4, \"height\": 2, \"zoom\": 1, \"frames\": []}"),
        std::string("\xFE\xFF{\"width\": 4, \"height\": 2, \"zoom\": 1, \"frames\": []}"),
        std::string("\xEF\xBB\xBF")));

class RejectedOrderTest : public testing::TestWithParam<const char*> {};
TEST_P(RejectedOrderTest, IsNotAnOrder) { EXPECT_EQ(decodeOrder(GetParam()), std::nullopt) << GetParam(); }
// The first job lacks `out`, so its `seen` bits reach 7 instead of 15, and one bad job refuses the
// whole order. A quoted "0.5" is not converted to a number. The last document lacks `jobs`
// altogether, which differs from the accepted empty array.
INSTANTIATE_TEST_SUITE_P(
    Documents, RejectedOrderTest,
    testing::Values(
        R"({"width": 4, "height": 2, "jobs": [{"a": "a", "b": "b", "phases": []}]})",
        R"({"width": 4, "height": 2, "jobs": [{"a": "a", "b": "b", "phases": null, "out": "o"}]})",
        R"({"width": 4, "height": 2, "jobs": [{"a": "a", "b": "b", "phases": ["0.5"], "out": "o"}]})",
        R"({"width": 2.5, "height": 2, "jobs": []})",
        R"({"width": 4, "height": 2, "jobs": [{"a": 1, "b": "b", "phases": [], "out": "o"}]})",
        R"({"width": 4, "height": 2, "jobs": ["job"]})", R"({"width": 4, "height": 2})"));

}  // namespace
}  // namespace vantera
